#!/bin/sh
# Runs the example host against the simulated terminal: both on this network (a private one
# when run through run_in_netns.sh). Usage: run_ip_transaction.sh EXAMPLE SIMULATOR
set -eu
example=$1
simulator=$2
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

printf 'example-key' > "$work/key"
"$simulator" ip --key-file "$work/key" --reply approve --data '{"result":"APPROVED"}' \
  > "$work/sim.log" 2>&1 &
sim_pid=$!
i=0
until grep -q listening "$work/sim.log"; do
  i=$((i + 1))
  [ "$i" -gt 100 ] && { echo "the simulator did not start"; cat "$work/sim.log"; exit 1; }
  sleep 0.05
done

reply=$(printf 'example-key' | "$example" 127.0.0.1 '{"amount":100}' 5000)
echo "reply: $reply"
[ "$reply" = '{"result":"APPROVED"}' ]
grep -q 'signature: valid' "$work/sim.log"
