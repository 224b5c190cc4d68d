#!/usr/bin/env bash
# Prepares this (amd64 Debian) machine to build for ARCH (arm64 or armhf) and to run what it
# built under emulation: the cross compilers, the target's libraries the build links, qemu
# registered with binfmt_misc, and the target's Python, Node.js and Java for the bindings' tests.
# Usage: setup_arm_emulation.sh ARCH...
#
# Programs run through binfmt with the target's own libc, installed beside the machine's
# (multiarch). `qemu-aarch64 -L /usr/aarch64-linux-gnu` would pair the cross toolchain's loader
# with that libc instead, and every pthread_create then spins.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 arm64|armhf..." >&2; exit 2; }
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(qemu-user-static binfmt-support dpkg-dev)
for arch in "$@"; do
  case $arch in
    arm64|armhf) ;;
    *) echo "$0: $arch is not arm64 or armhf" >&2; exit 2 ;;
  esac
  dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  # What the build links and what the tests run on the target: libc and libstdc++ first, then
  # GoogleTest, OpenSSL (the reference digest), Java, and the libraries of Python and Node.js,
  # which are co-installable where their interpreters are not.
  packages+=("crossbuild-essential-$arch" "libc6:$arch" "libstdc++6:$arch" "libgtest-dev:$arch"
             "libgmock-dev:$arch" "libssl-dev:$arch" "openjdk-17-jre-headless:$arch"
             "libpython3.11-stdlib:$arch" "libnode108:$arch")
done
# The Node.js binding's FFI module, prebuilt for the targets, beside the machine's own. First:
# the target's libnode below may take the place of a machine's node (and npm) from outside
# Debian's archive.
koffi_version=$(sed -n 's/.*"koffi": "\([^"]*\)".*/\1/p' "$source_dir/bindings/node/package.json")
for arch in "$@"; do
  part=$([ "$arch" = arm64 ] && echo linux-arm64 || echo linux-arm)
  if [ ! -d "$source_dir/bindings/node/node_modules/@koromix/koffi-$part" ]; then
    npm install --prefix "$source_dir/bindings/node" --no-save --force --no-audit --no-fund \
      --loglevel=error "@koromix/koffi-$part@$koffi_version"
  fi
done

# The index must know the architectures just added.
for arch in "$@"; do
  if ! apt-cache show "libc6:$arch" >/dev/null 2>&1; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    break
  fi
done
"$source_dir/tools/install_debian_packages.sh" "${packages[@]}"

# binfmt_misc: mounted where a container left it out, and qemu registered for the targets.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
for arch in "$@"; do
  emulator=$([ "$arch" = arm64 ] && echo qemu-aarch64 || echo qemu-arm)
  if [ ! -e "/proc/sys/fs/binfmt_misc/$emulator" ]; then
    $sudo update-binfmts --enable "$emulator"
  fi
done

# The interpreters themselves (python3.11, node) and JNA's native part would replace the
# machine's own if installed: they are unpacked into a tree of the target's own, where the
# toolchain files look for them, and run on the target's libraries installed above.
for arch in "$@"; do
  tree=/opt/qov-pos-emulation/$arch
  if [ -x "$tree/usr/bin/python3" ] && [ -x "$tree/usr/bin/node" ] && [ -d "$tree/usr/lib" ]; then
    continue
  fi
  scratch=$(mktemp -d)
  (cd "$scratch" && apt-get download -qq "python3.11-minimal:$arch" "nodejs:$arch" "libjna-jni:$arch")
  $sudo mkdir -p "$tree"
  for deb in "$scratch"/*.deb; do $sudo dpkg-deb -x "$deb" "$tree"; done
  $sudo ln -sf python3.11 "$tree/usr/bin/python3"
  rm -rf "$scratch"
done

