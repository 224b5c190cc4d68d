#!/usr/bin/env bash
# The cross-built Debian packages of ARCH (arm64, armhf), checked as an integrator on such a
# board would use them: lintian, then the packages unpacked into a throwaway root, the example
# host from the -dev package built there with the cross compiler, and a transaction through
# the root's library against the root's qov-terminal-sim, over IP and, under `serial --run`,
# over USB. The programs run under emulation (tools/setup_arm_emulation.sh ARCH). Then the
# simulator's pauses (their milliseconds), every ELF file's debug file in the -dbgsym packages,
# and on a 32-bit target, that every ELF file binds the 64-bit time and file-offset functions.
# Usage: check_cross_install.sh ARCH DEB_DIR
set -euo pipefail
arch=$1
debs=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

packages=("$debs"/*_"$arch".deb)
[ -e "${packages[0]}" ] || { echo "no packages of $arch in $debs"; exit 1; }
echo "== lintian, $arch"
status=0
report=$(lintian --fail-on error,warning "${packages[@]}" 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || { echo "lintian found errors or warnings without an override"; exit 1; }

echo "== the $arch packages in a throwaway root"
root=$work/root
for deb in "${packages[@]}"; do
  if [[ $deb == *-dbgsym_* ]]; then
    dpkg-deb -x "$deb" "$work/debug"
  else
    dpkg-deb -x "$deb" "$root"
  fi
done
rootlib=$root/usr/lib/$triplet
test -f "$rootlib/libQOV_POS_SDK_CORE.so.1"
example=$root/usr/share/doc/libqov-pos-sdk-core-dev/examples/transaction.c
# The root's pkg-config file names /usr; the sysroot puts the root in front of its paths.
"$triplet-gcc" -o "$work/transaction" "$example" \
  $(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_PATH="$rootlib/pkgconfig" \
      PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs qov_pos_sdk)
# The root's programs load the root's library; the machine's own programs ignore a library of
# another architecture on the path.
export LD_LIBRARY_PATH=$rootlib
"$root/usr/bin/qov-terminal-sim" --version
chmod 755 "$work"
"$source_dir/tests/run_in_netns.sh" "$source_dir/tests/examples/run_transaction.sh" \
  "$work/transaction" "$root/usr/bin/qov-terminal-sim" "$rootlib/libQOV_POS_SDK_CORE.so.1"

echo "== the $arch simulator's pauses"
"$source_dir/tests/run_in_netns.sh" "$source_dir/tests/packaging/check_simulator_delays.sh" \
  "$work/transaction" "$root/usr/bin/qov-terminal-sim"

echo "== debug files, $arch"
"$source_dir/tests/packaging/check_debug_symbols.sh" "deb $arch" "$root" "$work/debug"
if [ "$(dpkg-architecture -a"$arch" -qDEB_HOST_ARCH_BITS 2>/dev/null)" = 32 ]; then
  echo "== 64-bit time and file offsets, $arch"
  "$source_dir/tests/packaging/check_time_symbols.sh" "/lib/$triplet/libc.so.6" "$root"
fi
