#!/bin/sh
# The simulator keeps the milliseconds of its pauses, which a host's time-out tests rely on:
# a reply --delay MS late comes no sooner, one later than the host's time-out loses to it, and
# the pieces of a --chunks N --gap MS reply come MS apart. Run against a packaged simulator
# (a 32-bit target's too, whose pauses must be read as 64-bit times).
# Usage: check_simulator_delays.sh EXAMPLE SIMULATOR (in a network namespace of its own)
set -eu
example=$1
simulator=$2
. "$(dirname "$0")/../simulator_session.sh"
printf 'example-key' > "$work/key"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# reply_after LEAST TIMEOUT_MS SIMULATOR_OPTION...: a transaction against a simulator started
# with the options; fails unless the reply came after at least LEAST ms ("none": unless the
# host timed out, with status 2).
reply_after() {
  least=$1 timeout_ms=$2
  shift 2
  start_simulator "$simulator" ip --key-file "$work/key" --reply approve --count 1 "$@"
  started=$(now_ms)
  status=0
  printf 'example-key' | "$example" ip 127.0.0.1 '{"amount":1}' "$timeout_ms" > /dev/null ||
    status=$?
  took=$(($(now_ms) - started))
  kill "$sim_pid" 2> /dev/null || true
  wait "$sim_pid" 2> /dev/null || true
  sim_pid=""
  if [ "$least" = none ]; then
    echo "$*, time-out $timeout_ms ms: status $status after $took ms"
    [ "$status" -eq 2 ]
  else
    echo "$*: reply after $took ms (at least $least)"
    [ "$status" -eq 0 ] && [ "$took" -ge "$least" ]
  fi
}

reply_after 700 10000 --delay 700
reply_after 800 10000 --chunks 3 --gap 400
reply_after none 1200 --delay 1500
