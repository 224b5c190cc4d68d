#!/usr/bin/env bash
# Builds the benchmarks (in build-bench/, or $BUILD_DIR) with the library's normal build type
# and runs them on one core. Extra arguments go to the benchmark programs, e.g.
# --benchmark_filter=md5_ours. BENCH_CPU picks the core (the IP exchange takes it and the next,
# or IP_BENCH_CPUS); IP_BENCH_ROUNDS sets the IP exchange's rounds.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-bench}
BUILD_DIR="$build_dir" ./build.sh -DQOV_BUILD_BENCH=ON >/dev/null
pin=()
if command -v taskset >/dev/null 2>&1; then
  pin=(taskset -c "${BENCH_CPU:-0}")
fi
"${pin[@]}" "$build_dir/bench/md5_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
"${pin[@]}" "$build_dir/bench/usb_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
# The IP exchange uses the fixed ports 9002 and 9005: a network namespace of its own. Its
# terminal is a second process that retries every 20 us: two cores, so that it does not take
# the host's.
ip_pin=()
if [ ${#pin[@]} -gt 0 ]; then
  first=${BENCH_CPU:-0}
  ip_pin=(taskset -c "${IP_BENCH_CPUS:-$first,$((first + 1))}")
fi
tests/run_in_netns.sh "${ip_pin[@]}" "$build_dir/bench/ip_bench" ${IP_BENCH_ROUNDS:-}
