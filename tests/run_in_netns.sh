#!/bin/sh
# Runs a command in a network namespace of its own with its loopback up, so that fixed ports
# belong to that command alone: `unshare -n` as root, `unshare -rn` as a user. Where neither
# works, the command runs on the host's network. With --probe it only tells whether one works.
set -eu

if [ "${QOV_IN_NETNS:-}" = 1 ]; then
  for ip in ip /usr/sbin/ip /sbin/ip; do
    if command -v "$ip" >/dev/null 2>&1; then
      "$ip" link set lo up
      exec "$@"
    fi
  done
  echo "run_in_netns: no ip command to bring the loopback up" >&2
  exit 1
fi

for flags in -n -rn; do
  if unshare "$flags" true 2>/dev/null; then
    [ "${1:-}" = --probe ] && exit 0
    exec env QOV_IN_NETNS=1 unshare "$flags" "$0" "$@"
  fi
done
[ "${1:-}" = --probe ] && exit 1
echo "run_in_netns: no network namespace can be made; using the host's network" >&2
exec "$@"
