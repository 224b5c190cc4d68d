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
  # GoogleTest, OpenSSL (the reference digest), the simulator's nettle and libmicrohttpd (and
  # the target's pkg-config, which the Debian packages' cross build asks for), Java, and the
  # library of Python, which is co-installable where its interpreter is not.
  packages+=("crossbuild-essential-$arch" "libc6:$arch" "libstdc++6:$arch" "libgtest-dev:$arch"
             "libgmock-dev:$arch" "libssl-dev:$arch" "nettle-dev:$arch"
             "libmicrohttpd-dev:$arch" "pkg-config:$arch" "openjdk-17-jre-headless:$arch"
             "libpython3.11-stdlib:$arch")
done
# The Node.js binding's FFI module, prebuilt for the targets, beside the machine's own.
koffi_version=$(sed -n 's/.*"koffi": "\([^"]*\)".*/\1/p' "$source_dir/bindings/node/package.json")
# One install for every target's part, those already there included: npm removes what it was
# not asked for and the lock file does not name, so a part installed alone would drop the other.
modules=$source_dir/bindings/node/node_modules/@koromix
parts=() missing=0
for arch in arm64 armhf; do
  part=$([ "$arch" = arm64 ] && echo linux-arm64 || echo linux-arm)
  if [ -d "$modules/koffi-$part" ]; then
    parts+=("@koromix/koffi-$part@$koffi_version")
  elif printf '%s\n' "$@" | grep -qx "$arch"; then
    parts+=("@koromix/koffi-$part@$koffi_version")
    missing=1
  fi
done
if [ "$missing" = 1 ]; then
  # npm from Debian's archive where the machine has none.
  command -v npm >/dev/null || "$source_dir/tools/install_debian_packages.sh" npm
  npm install --prefix "$source_dir/bindings/node" --no-save --force --no-audit --no-fund \
    --loglevel=error "${parts[@]}"
fi

# The index must know the architectures just added.
for arch in "$@"; do
  if ! apt-cache show "libc6:$arch" >/dev/null 2>&1; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    break
  fi
done
# Node.js's runtime library is unpacked below with the interpreter, and only its shared
# libraries are installed: installed, libnode pulls in the target's nodejs through its JavaScript
# modules, and that would replace a machine's node from outside Debian's archive.
for arch in "$@"; do
  mapfile -t node_libraries < <(apt-cache depends "libnode108:$arch" |
                                  sed -n "s/^  Depends: \([a-z0-9][^ ]*:$arch\)\$/\1/p")
  [ "${#node_libraries[@]}" -gt 0 ] || { echo "$0: no libraries of libnode108:$arch" >&2; exit 1; }
  packages+=("${node_libraries[@]}")
done
"$source_dir/tools/install_debian_packages.sh" "${packages[@]}"

# binfmt_misc: mounted where a container left it out, and qemu registered for the targets.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
for arch in "$@"; do
  emulator=$([ "$arch" = arm64 ] && echo qemu-aarch64 || echo qemu-arm)
  # qemu's package leaves its formats out of binfmt-support's database when it is configured
  # before binfmt-support, as in one apt run that installs both.
  if [ ! -e "/var/lib/binfmts/$emulator" ]; then
    $sudo update-binfmts --import "$emulator"
  fi
  if [ ! -e "/proc/sys/fs/binfmt_misc/$emulator" ]; then
    $sudo update-binfmts --enable "$emulator"
  fi
done

# The interpreters themselves (python3.11, node with its libnode) and JNA's native part would
# replace the machine's own if installed: they are unpacked into a tree of the target's own,
# where the toolchain files look for them, and run on the target's libraries installed above.
# Debian's node also loads JavaScript modules from /usr/share/nodejs (acorn, cjs-module-lexer,
# undici, and theirs), unpacked into the tree as well; $tree/node starts node with qemu-user
# looking up absolute paths in the tree first (QEMU_LD_PREFIX), where it finds both.
node_modules=(node-acorn node-xtend node-cjs-module-lexer node-undici node-busboy)
for arch in "$@"; do
  tree=/opt/qov-pos-emulation/$arch
  triplet=$([ "$arch" = arm64 ] && echo aarch64-linux-gnu || echo arm-linux-gnueabihf)
  if [ -x "$tree/usr/bin/python3" ] && [ -x "$tree/node" ] &&
     [ -e "$tree/usr/lib/$triplet/libnode.so.108" ] &&
     [ -e "$tree/usr/share/nodejs/cjs-module-lexer/lexer.js" ]; then
    continue
  fi
  scratch=$(mktemp -d)
  (cd "$scratch" && apt-get download -qq "python3.11-minimal:$arch" "nodejs:$arch" \
                      "libnode108:$arch" "libjna-jni:$arch" "${node_modules[@]}")
  $sudo mkdir -p "$tree"
  for deb in "$scratch"/*.deb; do $sudo dpkg-deb -x "$deb" "$tree"; done
  $sudo ln -sf python3.11 "$tree/usr/bin/python3"
  printf '#!/bin/sh\nQEMU_LD_PREFIX=%s exec %s "$@"\n' "$tree" "$tree/usr/bin/node" > "$scratch/node"
  $sudo install -m 755 "$scratch/node" "$tree/node"
  rm -rf "$scratch"
done

