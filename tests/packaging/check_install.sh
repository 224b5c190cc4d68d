#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs an out-of-tree consumer
# against it twice: through find_package and through pkg-config. Also builds the Debian
# package. Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libQOV_POS_SDK_CORE.so' -printf '%h\n' | head -n 1)

echo "== find_package"
cmake -S "$here/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-consumer/consumer"

echo "== pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -o "$work/pc-consumer" "$here/consumer/consumer.c" $(pkg-config --cflags --libs qov_pos_sdk)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"

echo "== installed programs find the installed library"
env -u LD_LIBRARY_PATH "$work/prefix/bin/qov-pos" --help >/dev/null
env -u LD_LIBRARY_PATH "$work/prefix/bin/qov-terminal-sim" --help >/dev/null
echo "programs: ok"

echo "== Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/qov-pos-sdk_*.deb | head -n 1)
contents=$(dpkg-deb --contents "$deb")
for f in lib/.*libQOV_POS_SDK_CORE.so include/qov_pos_sdk.h bin/qov-pos bin/qov-terminal-sim \
         pkgconfig/qov_pos_sdk.pc cmake/QOV_POS_SDK_CORE/QOV_POS_SDK_COREConfig.cmake; do
  grep -q "$f" <<<"$contents" || { echo "the package lacks $f"; exit 1; }
done
echo "package: $(basename "$deb")"
