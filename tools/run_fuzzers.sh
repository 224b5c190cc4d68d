#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz (or $FUZZ_BUILD_DIR) and runs each for
# SECONDS_PER_TARGET (default 20) on a copy of its seed corpus, up to $FUZZ_JOBS at a time
# (default: the number of cores). Prints one line per target with its executions and time, and
# exits non-zero when any target found a crash, a leak or a time-out; the logs and the inputs
# that failed are then kept and their place is printed.
#
# Usage: tools/run_fuzzers.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-20}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

# name, longest input, seconds one input may take, and whether it needs a network namespace of
# its own for the fixed ports. A target that mostly waits is paired with one that computes.
targets=(
  "fuzz_verify 4096 5 -"
  "fuzz_serial_reader 1024 10 -"
  "fuzz_text 4096 5 -"
  "fuzz_ip_reader 2048 10 netns"
  "fuzz_address 64 2 -"
  "fuzz_discovery 1024 5 -"
  "fuzz_exports 512 20 netns"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/qov-fuzz-XXXXXX")

echo "== building the fuzz targets in $build_dir"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DQOV_BUILD_FUZZ=ON &&
       cmake --build "$build_dir" --target fuzzers -j"$(nproc)"; } >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  echo "the fuzz build failed; its log is $work/build.log"
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its output goes to $work/<name>.log, its exit status to $work/<name>.rc.
run_target() {
  local name=$1 max_len=$2 unit_timeout=$3 network=$4
  local runner=()
  [ "$network" = netns ] && runner=("$root/tests/run_in_netns.sh")
  mkdir -p "$work/corpus/$name" "$work/artifacts/$name"
  cp "$root/fuzz/corpus/$name/"* "$work/corpus/$name/"
  local status=0
  "${runner[@]}" "$root/$build_dir/fuzz/$name" "$work/corpus/$name" \
    -max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb=2048 \
    -max_len="$max_len" -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$name/" >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.rc"
}

echo "== running each target for $seconds s, $jobs at a time"
for entry in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  # shellcheck disable=SC2086
  run_target $entry &
done
wait

failed=0
for entry in "${targets[@]}"; do
  read -r name _ <<<"$entry"
  log=$work/$name.log
  status=$(cat "$work/$name.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  found=$(find "$work/artifacts/$name" -type f | wc -l)
  if [ "$status" -eq 0 ] && [ "$found" -eq 0 ] && [ -n "$runs" ]; then
    echo "$name: ${runs} executions in ${took:-?} s, nothing found"
  else
    failed=1
    echo "$name: FAILED (exit status $status, $found inputs kept) after ${runs:-?} executions"
    { grep -E "fuzz check failed|^==[0-9]+==ERROR|^SUMMARY|Test unit written" "$log" || true
      tail -n 15 "$log"; } | sed "s/^/  $name| /"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults; logs and inputs are in $work"
  exit 1
fi
rm -rf "$work"
