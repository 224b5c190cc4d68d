#!/bin/sh
# Runs the example host against the simulated terminal, as a user would: over IP (on this
# network, a private one when run through run_in_netns.sh), then over USB inside
# `qov-terminal-sim serial --run`, as root and, where the system allows user namespaces, as an
# unprivileged user. Usage: run_transaction.sh EXAMPLE SIMULATOR LIBRARY
set -eu
example=$1
simulator=$2
library=$3
. "$(dirname "$0")/../simulator_session.sh"
approved='{"result":"APPROVED"}'

printf 'example-key' > "$work/key"
start_simulator "$simulator" ip --key-file "$work/key" --reply approve --data "$approved"
reply=$(printf 'example-key' | "$example" ip 127.0.0.1 '{"amount":100}' 5000)
echo "ip reply: $reply"
[ "$reply" = "$approved" ]
grep -q 'signature: valid' "$work/sim.log"

# USB: the host's standard output is its own; the simulator reports on standard error.
usb_transaction() {
  printf 'example-key' | timeout 30 "$@" "$simulator" serial --key-file "$work/key" \
    --reply approve --data "$approved" --run -- "$example" usb '{"amount":7}' 5000 \
    2> "$work/usb.log"
}
reply=$(usb_transaction)
echo "usb reply: $reply"
[ "$reply" = "$approved" ]
grep -q 'signature: valid' "$work/usb.log"

# The ELF machine of a program (bytes 18 and 19 of its header).
elf_machine() { od -An -tx1 -j18 -N2 "$1"; }
if [ "$(elf_machine "$simulator")" != "$(elf_machine "$(readlink -f /bin/sh)")" ]; then
  # qemu-user runs a program of another architecture as one multi-threaded process, in which
  # unshare(CLONE_NEWUSER) fails with EINVAL.
  echo "usb as an unprivileged user: left out, the programs run under an emulator," \
    "which cannot make user namespaces"
elif [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null &&
  setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Um true 2> /dev/null; then
  chmod 755 "$work"
  chmod 644 "$work/key"
  # The build tree may lie where only its owner can enter: the unprivileged user runs copies of
  # both programs beside a copy of the library they load.
  cp "$example" "$work/example"
  cp "$simulator" "$work/simulator"
  cp "$library" "$work/libQOV_POS_SDK_CORE.so.1"
  example=$work/example
  simulator=$work/simulator
  export LD_LIBRARY_PATH="$work"
  reply=$(usb_transaction setpriv --reuid=65534 --regid=65534 --clear-groups)
  echo "usb reply as an unprivileged user: $reply"
  [ "$reply" = "$approved" ]
fi

# COMMAND's exit status is the simulator's; a COMMAND that cannot run is named.
status=0
printf 'example-key' | "$simulator" serial --key-file "$work/key" --run -- sh -c 'exit 7' \
  2> /dev/null || status=$?
[ "$status" -eq 7 ]
status=0
"$simulator" serial --key-file "$work/key" --run -- "$work/no-such-host" 2> "$work/err" ||
  status=$?
[ "$status" -eq 127 ]
grep -q "cannot run $work/no-such-host: No such file or directory" "$work/err"

# A SIGTERM to the simulator ends COMMAND too, and COMMAND's end by signal is the status.
"$simulator" serial --key-file "$work/key" --run -- sleep 30 < /dev/null 2> "$work/term.log" &
run_pid=$!
wait_for_line "$work/term.log" 'serial line'
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
[ "$status" -eq 143 ]
echo "serial --run: statuses forwarded"
