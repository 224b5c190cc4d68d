#!/usr/bin/env bash
# The oldest system the library is built for: a Debian 11 (bullseye) root made by debootstrap,
# with its GCC 10, CMake 3.18 and glibc 2.31. A library built there loads on every newer glibc
# and libstdc++, which a library built on a newer system does not.
#
# Usage: baseline_root.sh path          makes the root unless it is cached; prints where it is
#        baseline_root.sh run CMD...    runs CMD in the root as root, the source tree at /src
# With QOV_BASELINE_ARCH=arm64, the root is a Debian 11 arm64 system instead, just enough to
# install the arm64 packages and run them (under emulation: tools/setup_arm_emulation.sh arm64).
#
# The root is cached in $QOV_BASELINE_CACHE (default /var/cache/qov-pos-baseline), named by a
# stamp of what it is made of, so that a changed package list makes a new root. Runs mount /proc,
# /dev, /dev/pts, /sys and the source tree into it, in a mount namespace of their own: the mounts
# are this script's, undone on exit, never seen by the rest of the system, and gone with the
# namespace's last process whatever happens.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
suite=bullseye
mirror=${QOV_BASELINE_MIRROR:-http://deb.debian.org/debian}
cache=${QOV_BASELINE_CACHE:-/var/cache/qov-pos-baseline}
arch=${QOV_BASELINE_ARCH:-amd64}

# What the build, its tests and the Debian packaging (dpkg-buildpackage of debian/, which
# tools/make_debian_packages.sh copies with git) need, as bullseye names it, the simulator's
# MD5 and HTTP libraries among them; rpm's build tools
# (rpmbuild; elfutils for its debug packages; distutils and pkg_resources for its generator of
# the Python packages' dependencies); and the cross compiler for 64-bit ARM with the arm64
# libraries that the cross-built packages' dependencies are read from. Left out, so that
# their tests are the native build's alone: Node.js (bullseye's is 12, the binding needs 18),
# JUnit (bullseye's 5.3 cannot run the Java binding's tests) and clang-format (its version
# decides the layout; Debian 12's is the one checked).
case $arch in
  amd64)
    packages=(build-essential cmake libgtest-dev libgmock-dev libssl-dev pkg-config iproute2
              util-linux binutils file python3 man-db nftables dpkg-dev openjdk-17-jdk-headless
              libjna-java nlohmann-json3-dev debhelper git mono-devel g++-aarch64-linux-gnu
              rpm elfutils cpio python3-distutils python3-pkg-resources nettle-dev
              libmicrohttpd-dev)
    foreign=(libc6:arm64 libstdc++6:arm64 nettle-dev:arm64 libmicrohttpd-dev:arm64)
    ;;
  arm64)
    packages=(iproute2 libnettle8 libmicrohttpd12)
    foreign=()
    ;;
  *)
    echo "$0: no baseline root for $arch" >&2
    exit 2
    ;;
esac

stamp=$(printf '%s\n' "$suite" "$mirror" "$arch" "${packages[@]}" "${foreign[@]}" |
          sha256sum | cut -c1-12)
root=$cache/$suite-$arch-$stamp

make_root() {
  [ -f "$root/.complete" ] && return
  command -v debootstrap >/dev/null || "$source_dir/tools/install_debian_packages.sh" debootstrap
  mkdir -p "$cache"
  # One maker at a time; a half-made root from an interrupted run is made again.
  exec 9>"$cache/.lock"
  flock 9
  [ -f "$root/.complete" ] && return
  # An interrupted debootstrap may have left its /proc and /sys mounted there.
  findmnt -rno TARGET | { grep -F "$root.partial/" || true; } | sort -r | xargs -r -n 1 umount -l
  rm -rf --one-file-system "$root.partial"
  echo "== debootstrap $suite into $root" >&2
  local include
  include=$(IFS=,; echo "${packages[*]}")
  local log=$cache/debootstrap-$arch.log
  if ! { debootstrap --arch="$arch" --variant=minbase --include="$include" "$suite" \
           "$root.partial" "$mirror" && add_foreign "$root.partial"; } > "$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "debootstrap failed (whole log: $log)" >&2
    exit 1
  fi
  mv "$root.partial" "$root"
  touch "$root/.complete"
  flock -u 9
}

# add_foreign ROOT: the packages of other architectures, which debootstrap cannot include.
add_foreign() {
  [ ${#foreign[@]} -gt 0 ] || return 0
  local arches
  arches=$(printf '%s\n' "${foreign[@]}" | sed 's/.*://' | sort -u)
  for a in $arches; do chroot "$1" dpkg --add-architecture "$a"; done
  chroot "$1" apt-get update -qq
  chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${foreign[@]}"
  chroot "$1" apt-get clean
}

# in_root CMD...: the mounts, then the root made this mount namespace's own root (pivot_root,
# not chroot: a test that makes a mount namespace of its own and reads /proc/self/exe must see
# the path it was started by, which a chroot's processes lose).
in_root() {
  local mounted=() at=$root
  undo() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "$at${mounted[i]}" || true; done
  }
  trap undo EXIT
  bind() {
    mkdir -p "$root$2"
    mount --bind "$1" "$root$2"
    [ "$2" = / ] || mounted+=("$2")
  }
  bind "$root" /  # pivot_root needs the new root to be a mount
  bind /proc /proc
  bind /sys /sys
  bind /dev /dev
  bind /dev/pts /dev/pts
  bind "$source_dir" /src
  # A worktree's repository lies outside it: seen at the same path, git works in the root too.
  [ -z "$git_dir" ] || bind "$git_dir" "$git_dir"
  mkdir -p "$root/.host"
  cd "$root"
  pivot_root . .host
  at=
  cd /
  umount -l /.host
  /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
    "$@"
}

case ${1:-} in
  path)
    make_root
    echo "$root"
    ;;
  run)
    shift
    make_root
    git_dir=$(git -C "$source_dir" rev-parse --path-format=absolute --git-common-dir 2>/dev/null ||
                true)
    case $git_dir in "$source_dir"/*) git_dir= ;; esac
    export root source_dir git_dir
    export -f in_root
    unshare --mount --propagation private bash -c 'in_root "$@"' in_root "$@"
    ;;
  *)
    echo "usage: $0 path | run CMD..." >&2
    exit 2
    ;;
esac
