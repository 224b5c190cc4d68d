# Sourced by the scripts that run hosts against qov-terminal-sim: a scratch directory $work and
# at most one simulator in the background ($sim_pid), both gone when the script exits.
work=$(mktemp -d)
sim_pid=""
# The script's own exit status stands, whatever the simulator's end.
cleanup() {
  status=$?
  if [ -n "$sim_pid" ] && kill "$sim_pid" 2> /dev/null; then
    wait "$sim_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# wait_for_line FILE TEXT: returns once FILE holds TEXT; after 5 s shows FILE and fails.
wait_for_line() {
  tries=0
  until grep -q "$2" "$1"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "no \"$2\" in $1 after 5 s:"
      cat "$1"
      return 1
    fi
    sleep 0.05
  done
}

# start_simulator PROGRAM ARGS...: runs PROGRAM ARGS... in the background, its output in
# $work/sim.log, and returns once it listens.
start_simulator() {
  "$@" > "$work/sim.log" 2>&1 &
  sim_pid=$!
  wait_for_line "$work/sim.log" listening
}
