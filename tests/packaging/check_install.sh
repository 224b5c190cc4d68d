#!/usr/bin/env bash
# What an integrator installs, checked as an integrator uses it.
# 1. `cmake --install` of BUILD_DIR into a scratch prefix: out-of-tree consumers through
#    find_package and pkg-config, the .pc file's absolute prefix, the Python module's place
#    for /usr/local, and the installed programs find the installed library.
# 2. The Debian source and binary packages (tools/make_debian_packages.sh, or those already in
#    DEB_DIR), checked with lintian: no error, and no warning without an override. The binary
#    packages are unpacked into a throwaway root, and the consumers, the C example (built on
#    its own with its Makefile and its CMakeLists.txt), the programs, the man pages and the
#    bindings (Python: the Debian package, and pip in a virtual environment; Java: the Debian
#    package's jar; C#: the Debian package's assembly; Node.js: the tarball npm packed in
#    BUILD_DIR, installed by npm) are built and run against that root alone.
# Usage: check_install.sh BUILD_DIR [DEB_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
netns=$source_dir/tests/run_in_netns.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in lintian dpkg-shlibdeps man; do
  command -v "$tool" >/dev/null || { echo "check_install.sh needs $tool (see .ci/run)"; exit 1; }
done

# pkg_config LIBDIR ARGS...: pkg-config that sees only the install whose library is in LIBDIR.
# The installed .pc file names its prefix outright; an install unpacked below a directory
# ($sysroot, as the packages' throwaway root) is found there.
sysroot=
pkg_config() {
  PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_PATH="$1/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
    pkg-config "${@:2}"
}

# expect_pc_prefix LIBDIR PREFIX: the .pc file in LIBDIR names PREFIX, absolute.
expect_pc_prefix() {
  local named
  named=$(PKG_CONFIG_PATH="$1/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
            pkg-config --variable=prefix qov_pos_sdk)
  if [ "$named" != "$2" ]; then
    echo "the installed qov_pos_sdk.pc names the prefix $named, not $2"
    exit 1
  fi
  echo "qov_pos_sdk.pc: prefix=$named"
}

# consumers PREFIX LIBDIR: builds and runs the find_package and pkg-config consumers against
# the install under PREFIX whose library is in LIBDIR; prints the versions they saw.
consumers() {
  local prefix=$1 libdir=$2 out
  out=$(cmake -S "$here/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
          --fresh)
  cmake --build "$work/cmake-consumer" >/dev/null
  cmake_version=$(sed -n 's/.*QOV_POS_SDK_CORE version //p' <<<"$out")
  out=$(LD_LIBRARY_PATH="$libdir" "$work/cmake-consumer/consumer")
  echo "$out"
  header_version=$(sed -n 's/.*header version //p' <<<"$out")
  cc -o "$work/pc-consumer" "$here/consumer/consumer.c" \
    $(pkg_config "$libdir" --cflags --libs qov_pos_sdk)
  LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
  pc_version=$(pkg_config "$libdir" --modversion qov_pos_sdk)
}

echo "== cmake --install: find_package and pkg-config consumers"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libQOV_POS_SDK_CORE.so' -printf '%h\n' | head -n 1)
consumers "$work/prefix" "$libdir"
expect_pc_prefix "$libdir" "$work/prefix"
env -u LD_LIBRARY_PATH "$work/prefix/bin/qov-pos" --help >/dev/null
env -u LD_LIBRARY_PATH "$work/prefix/bin/qov-terminal-sim" --help >/dev/null
echo "installed programs find the installed library: ok"
# Debian's form for Java libraries: the versioned jar, and the plain name linking to it.
jar=$work/prefix/share/java/qov-pos.jar
if [ "$(readlink "$jar")" != "qov-pos-$header_version.jar" ] || [ ! -f "$jar" ]; then
  echo "cmake --install did not install share/java/qov-pos.jar -> qov-pos-$header_version.jar"
  exit 1
fi
echo "Java binding: share/java/qov-pos.jar -> $(readlink "$jar")"
# The Python binding goes where the prefix's Python looks: under /usr/local, into a directory
# on that interpreter's search path when it searches one there.
python=$(sed -n 's/^QOV_PYTHON_INTERPRETER:FILEPATH=//p' "$build/CMakeCache.txt")
DESTDIR=$work/local cmake --install "$build" --prefix /usr/local --component python >/dev/null
module=$(cd "$work/local" && find . -path '*/qov_pos/__init__.py' -printf '/%P\n')
module_dir=${module%/qov_pos/__init__.py}
searched=$("$python" -c 'import sys; print("\n".join(p for p in sys.path if p.startswith("/usr/local/")))')
if [ -n "$searched" ] && ! grep -qxF "$module_dir" <<<"$searched"; then
  echo "cmake --install --prefix /usr/local put the Python binding in $module_dir;"
  echo "$python searches: $searched"
  exit 1
fi
echo "Python binding for /usr/local: $module_dir"

echo "== Debian packages"
if [ $# -ge 2 ]; then
  mkdir -p "$work/deb"
  cp "$2"/*.dsc "$2"/*.tar.* "$2"/*_all.deb "$2"/*_"$(dpkg --print-architecture)".deb "$work/deb/"
else
  "$source_dir/tools/make_debian_packages.sh" "$work/deb" >/dev/null
fi
debs=("$work"/deb/*.deb)
for deb in "${debs[@]}"; do
  echo "-- $(basename "$deb")"
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print "   " $6 ($7 ? " " $7 " " $8 : "")}'
done

echo "== lintian"
status=0
report=$(lintian --fail-on error,warning "$work"/deb/*.dsc "${debs[@]}" 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$report" || true
if [ "$status" -ne 0 ]; then
  echo "lintian found errors or warnings without an override"
  exit 1
fi
echo "lintian: no error, no warning without an override"

echo "== the packages in a throwaway root"
root=$work/root
for deb in "${debs[@]}"; do
  [[ $deb == *-dbgsym_* ]] || dpkg-deb -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
rootlib=$root/usr/lib/$multiarch
export LD_LIBRARY_PATH=$rootlib
sysroot=$root
consumers "$root/usr" "$rootlib"
expect_pc_prefix "$rootlib" /usr
readelf -d "$rootlib/libQOV_POS_SDK_CORE.so.1" | grep -q 'SONAME.*\[libQOV_POS_SDK_CORE.so.1\]'
for program in qov-pos qov-terminal-sim; do
  if readelf -d "$root/usr/bin/$program" | grep -q 'R.*PATH'; then
    echo "$program has an RPATH"
    exit 1
  fi
  page=$root/usr/share/man/man1/$program.1.gz
  if LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null | grep .; then
    echo "the man page of $program does not render cleanly"
    exit 1
  fi
done
test -f "$root/usr/share/man/man3/qov_pos_sdk.3.gz"
"$source_dir/tests/tools/check_function_man_pages.sh" "$root/usr/share/man" \
  "$root/usr/include/qov_pos_sdk.h"
found=$(man -M "$root/usr/share/man" -w QOV_WaitForResponse)
[ "$found" = "$root/usr/share/man/man3/QOV_WaitForResponse.3.gz" ] ||
  { echo "man -w QOV_WaitForResponse finds $found"; exit 1; }
echo "man 3 QOV_...: a page per function"
test -f "$root/usr/lib/udev/rules.d/60-qov-pos.rules"

echo "== one version everywhere"
package_version=$(dpkg-deb --field "$work"/deb/libqov-pos-sdk-core1_*.deb Version)
pos_version=$("$root/usr/bin/qov-pos" --version)
sim_version=$("$root/usr/bin/qov-terminal-sim" --version)
library_file=$(basename "$(readlink -f "$rootlib/libQOV_POS_SDK_CORE.so.1")")
versions="header $header_version, pkg-config $pc_version, CMake $cmake_version, package \
$package_version, $pos_version, $sim_version, $library_file"
echo "$versions"
for v in "$pc_version" "$cmake_version" "$package_version" "${pos_version#qov-pos }" \
         "${sim_version#qov-terminal-sim }" "${library_file#libQOV_POS_SDK_CORE.so.}"; do
  [ "$v" = "$header_version" ] || { echo "versions differ"; exit 1; }
done

echo "== the C example, built on its own against the installed library, run against the simulator"
# The -dev package's copy of examples/ when it carries one, else the tree's, copied away from it
# as a host would: its Makefile (pkg-config) and its CMakeLists.txt (find_package) each build it.
examples=$(find "$root/usr/share/doc" -path '*/examples/CMakeLists.txt' -printf '%h\n' | head -n 1)
for file in transaction.c Makefile CMakeLists.txt; do
  [ -n "$examples" ] && [ -f "$examples/$file" ] || examples=$source_dir/examples
done
echo "examples from ${examples#"$root"}"
cp -r "$examples" "$work/examples"
cmake -S "$work/examples" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/example-cmake" >/dev/null
PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$rootlib/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent \
  make -s -C "$work/examples" transaction
# The example also runs as an unprivileged user, who must reach the throwaway root.
chmod 755 "$work"
"$netns" "$source_dir/tests/examples/run_transaction.sh" "$work/examples/transaction" \
  "$root/usr/bin/qov-terminal-sim" "$rootlib/libQOV_POS_SDK_CORE.so.1"

# summarised PATTERN COMMAND...: runs COMMAND; prints its lines that match PATTERN, or, when it
# fails, all that it printed.
summarised() {
  local pattern=$1 log=$work/suite.log
  shift
  if ! "$@" > "$log" 2>&1; then
    cat "$log"
    return 1
  fi
  grep -E "$pattern" "$log"
}

# python_suite PYTHON: the binding's tests, away from the source tree so that the module comes
# from where PYTHON finds it, against the installed library and simulator.
python_suite() {
  local tests=$work/python-tests/$2
  mkdir -p "$tests"
  cp "$source_dir/bindings/python/tests/test_qov_pos.py" "$tests/"
  (cd "$tests" && "$1" -c 'import qov_pos; print("qov_pos from", qov_pos.__file__)')
  summarised '^(Ran|OK|FAILED)' env -u QOV_POS_SDK_LIBRARY \
    QOV_TERMINAL_SIM="$root/usr/bin/qov-terminal-sim" "$netns" "$1" -m unittest discover -s "$tests"
}

echo "== Python: the Debian package"
PYTHONPATH=$root/usr/lib/python3/dist-packages python_suite python3 debian

echo "== Python: pip install in a virtual environment"
python3 -m venv "$work/venv"
cp -r "$source_dir/bindings/python" "$work/python-source"  # pip builds in the tree it is given
"$work/venv/bin/pip" install --quiet --no-index "$work/python-source"
python_suite "$work/venv/bin/python" venv

# The Java and Node.js bindings' tests against the installed library and simulator. The Java
# suite has the installed jar on its class path and not JNA's, which the jar's manifest names.
export QOV_POS_SDK_LIBRARY=$rootlib/libQOV_POS_SDK_CORE.so.1
export QOV_TERMINAL_SIM=$root/usr/bin/qov-terminal-sim

echo "== Java: the Debian package"
junit=$(sed -n 's/^QOV_JUNIT_CONSOLE_JAR:FILEPATH=//p' "$build/CMakeCache.txt")
java_tests=$build/bindings/java/qov-pos-tests.jar
[ -f "$java_tests" ] || { echo "$java_tests was not built (JUnit 5: build.sh)"; exit 1; }
summarised 'tests (successful|failed|skipped)' "$netns" java -jar "$junit" --disable-banner \
  --disable-ansi-colors --fail-if-no-tests --details=summary \
  --class-path "$java_tests:$root/usr/share/java/qov-pos.jar" \
  --scan-class-path "$java_tests"

echo "== C#: the Debian package's assembly, its tests and a scratch application on it"
summarised 'Tests run|reply:' "$source_dir/bindings/csharp/tests/check_installed.sh" "$root/usr"

echo "== Node.js: npm install of the packed tarball"
tarball=$(ls "$build"/bindings/node/qov-pos-*.tgz)
app=$work/node-app
mkdir -p "$app"
echo '{"name":"qov-pos-consumer","private":true}' > "$app/package.json"
# koffi comes from npm's cache, which build.sh's `npm ci` filled, else from the registry.
npm install --prefix "$app" --prefer-offline --no-audit --no-fund --loglevel=error "$tarball"
module=$app/node_modules/qov-pos
(cd "$app" && node -e 'console.log("qov-pos from", require.resolve("qov-pos"))')
# The tests load the module from beside them: here, the installed one.
mkdir "$module/test"
cp "$source_dir"/bindings/node/test/*.js "$module/test/"
summarised '^# (pass|fail|skipped)' "$netns" node --test "$module"/test/*.test.js
