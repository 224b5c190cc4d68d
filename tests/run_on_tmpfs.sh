#!/bin/sh
# Runs COMMAND with a tmpfs of its own mounted on DIR, in a mount namespace of its own (as root;
# as anyone else COMMAND runs with DIR as it is). Debian's armhf JVM reads directories with a
# 32-bit off_t: under qemu-user the kernel takes it for a 64-bit process and hands it ext4's
# 64-bit directory offsets, which that readdir cannot hold (EOVERFLOW). tmpfs's offsets are
# small, and the namespaces that `qov-terminal-sim serial --run` makes below this one still
# see it. Usage: run_on_tmpfs.sh DIR COMMAND [ARG...]
set -eu
dir=$1
shift
mkdir -p "$dir"
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
exec unshare --mount --propagation private \
  sh -c 'mount -t tmpfs -o mode=1777 qov-tmp "$0" && exec "$@"' "$dir" "$@"
