#!/usr/bin/env bash
# Builds the benchmarks (in build-bench/, or $BUILD_DIR) with the library's normal build type
# and runs them on one core. Extra arguments go to the benchmark programs, e.g.
# --benchmark_filter=md5_ours. BENCH_CPU picks the core; the IP exchange runs unpinned, or on
# IP_BENCH_CPUS, for IP_BENCH_ROUNDS rounds (default 300).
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
# The IP exchange uses the fixed ports 9002 and 9005: a network namespace of its own. It is not
# pinned (IP_BENCH_CPUS pins it): its terminal is a second process, and sharing cores with it
# delays the terminal's call back enough to hide how late the host listens.
ip_pin=()
if [ -n "${IP_BENCH_CPUS:-}" ]; then
  ip_pin=(taskset -c "$IP_BENCH_CPUS")
fi
tests/run_in_netns.sh "${ip_pin[@]}" "$build_dir/bench/ip_bench" ${IP_BENCH_ROUNDS:-}
