#!/usr/bin/env bash
# Times one transaction through each host of the library, in the same run, against the
# simulated terminal in a network namespace of its own: the C example and the Python, Java,
# Node.js and C# (mono) bindings.
#   cold: a new process for one transaction (start, load, init, transact, release), the C
#         example against the same through each binding; median of ROUNDS, in ms
#   warm: one process, one connection, 20 untimed then N timed transactions; median and 90th
#         percentile of the per-transaction times, in µs; the median of ROUNDS runs
# The hosts take turns within each round. Usage: [DELAY_MS=D] run.sh BUILD_DIR [N] [ROUNDS]
# (BUILD_DIR configured with -DQOV_BUILD_BENCH=ON for the C loop). The terminal answers at once,
# or after DELAY_MS: the library listens for the reply only once the wait has begun, and the
# terminal retries a refused call-back every millisecond, so without a delay a host that is
# slower from send to wait than the terminal is to answer pays up to 1 ms more.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "${QOV_IN_NETNS:-}" != 1 ]; then
  exec "$root/tests/run_in_netns.sh" "$0" "$@"
fi
build=$(cd "$1" && pwd)
n=${2:-500}
rounds=${3:-5}
. "$root/tests/simulator_session.sh"

export QOV_POS_SDK_LIBRARY=$build/src/libQOV_POS_SDK_CORE.so
jars=$(find "$build/bindings/java" -maxdepth 1 -name 'qov-pos.jar'):/usr/share/java/jna.jar
javac -d "$work" -cp "$jars" "$here/TransactionLoop.java"
cp "$build/bindings/csharp/Qov.Pos.dll" "$work/"
mcs -nologo -optimize+ -out:"$work/TransactionLoop.exe" -r:"$work/Qov.Pos.dll" \
  "$here/TransactionLoop.cs"
request='{"amount":1250,"currency":"EUR"}'
printf 'bench-key' > "$work/key"

start_simulator "$build/bin/qov-terminal-sim" ip --key-file "$work/key" --reply approve \
  --delay "${DELAY_MS:-0}"

# host NAME ARGS...: runs the named host's loop with ARGS (ADDRESS N WARMUP), key on stdin.
host() {
  local name=$1
  shift
  case $name in
    c) "$build/bench/transaction_loop" "$@" ;;
    python) python3 "$here/transaction_loop.py" "$@" ;;
    java) java -cp "$work:$jars" TransactionLoop "$@" ;;
    node) node "$here/transaction_loop.js" "$@" ;;
    csharp) mono "$work/TransactionLoop.exe" "$@" ;;
  esac < "$work/key"
}

# cold NAME: milliseconds for one transaction in a new process.
cold() {
  local start end
  start=$(date +%s%N)
  if [ "$1" = c-example ]; then
    "$build/examples/transaction" ip 127.0.0.1 "$request" 5000 < "$work/key" > /dev/null
  else
    host "$1" 127.0.0.1 1 0 > /dev/null
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cold_hosts=(c-example python java node csharp)
warm_hosts=(c python java node csharp)
for r in $(seq "$rounds"); do
  for name in "${cold_hosts[@]}"; do cold "$name" >> "$work/cold-$name"; done
  for name in "${warm_hosts[@]}"; do host "$name" 127.0.0.1 "$n" >> "$work/warm-$name"; done
done

echo "one transaction in a new process (median of $rounds, ms):"
for name in "${cold_hosts[@]}"; do
  printf '  %-10s %s\n' "$name" "$(median < "$work/cold-$name")"
done
echo "per transaction, connection kept open ($n each, median of $rounds runs, µs):"
printf '  %-10s %8s %8s\n' host median p90
for name in "${warm_hosts[@]}"; do
  printf '  %-10s %8s %8s\n' "$name" "$(cut -d' ' -f1 "$work/warm-$name" | median)" \
    "$(cut -d' ' -f2 "$work/warm-$name" | median)"
done
