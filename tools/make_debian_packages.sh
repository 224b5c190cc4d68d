#!/usr/bin/env bash
# Builds the Debian packages from a build configured for /usr: each package is the install of
# one CMake component, binaries stripped with their debug symbols moved to -dbgsym packages,
# plus the files Debian asks of every package (copyright, changelog, md5sums, and for the
# library its shlibs file and the ldconfig trigger). Package texts live in packaging/debian.
# Usage: make_debian_packages.sh OUT_DIR   (the .deb files land in OUT_DIR; the build in
# OUT_DIR/build is reused when it exists)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
data=$source_dir/packaging/debian
out=$(mkdir -p "$1" && cd "$1" && pwd)
build=$out/build
work=$out/staging
rm -rf "$work" "$out"/*.deb
mkdir -p "$work"

echo "== build for /usr, with Debian's (hardened) build flags"
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
export CFLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)"
export LDFLAGS="$(flags LDFLAGS)"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
changelog_version=$(sed -n '1s/^qov-pos-sdk (\([^)]*\)).*/\1/p' "$data/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "packaging/debian/changelog begins with $changelog_version; the library is $version" >&2
  exit 1
fi
maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$data/changelog" | head -n 1)

# stage PACKAGE COMPONENT: the component installed into the package's tree.
stage() {
  DESTDIR="$work/debian/$1" cmake --install "$build" --component "$2" >/dev/null
}
stage libqov-pos-sdk-core1 runtime
stage libqov-pos-sdk-core-dev development
stage qov-pos-tools tools
stage python3-qov-pos python
stage libqov-pos-java java
if [ ! -f "$work/debian/libqov-pos-java/usr/share/java/qov-pos.jar" ]; then
  echo "the Java binding was not built: it needs a JDK and JNA (build.sh installs them)" >&2
  exit 1
fi

# elf_files TREE: the ELF files under TREE, its DEBIAN directory aside, each ended by a NUL.
elf_files() {
  find "$1" -path "$1/DEBIAN" -prune -o -type f -print0 |
    while IFS= read -r -d '' file; do
      if file -b "$file" | grep -q '^ELF'; then printf '%s\0' "$file"; fi
    done
}

# split_debug PACKAGE: moves the debug symbols of every ELF file of PACKAGE into
# PACKAGE-dbgsym under /usr/lib/debug/.build-id and strips the file as dh_strip does.
split_debug() {
  local tree=$work/debian/$1 dbg=$work/debian/$1-dbgsym ids=()
  while IFS= read -r -d '' file; do
    local id
    id=$(readelf -n "$file" | sed -n 's/.*Build ID: //p')
    mkdir -p "$dbg/usr/lib/debug/.build-id/${id:0:2}"
    local debug=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    objcopy --only-keep-debug --compress-debug-sections "$file" "$debug"
    chmod 0644 "$debug"
    if [[ $file == *.so* ]]; then
      strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
    else
      strip --remove-section=.comment --remove-section=.note "$file"
    fi
    objcopy --add-gnu-debuglink="$debug" "$file"
    ids+=("$id")
  done < <(elf_files "$tree")
  mkdir -p "$dbg/usr/share/doc"
  ln -s "$1" "$dbg/usr/share/doc/$1-dbgsym"
  printf '%s\n' "${ids[*]}" > "$work/$1.build-ids"
}
split_debug libqov-pos-sdk-core1
split_debug qov-pos-tools

# What dpkg-shlibdeps reads: the library's shlibs file, found under debian/*/DEBIAN.
libdir=$(cd "$work/debian/libqov-pos-sdk-core1" &&
           dirname "$(find . -name 'libQOV_POS_SDK_CORE.so.1')")
mkdir -p "$work/debian/libqov-pos-sdk-core1/DEBIAN"
echo "libQOV_POS_SDK_CORE 1 libqov-pos-sdk-core1 (>= $version)" \
  > "$work/debian/libqov-pos-sdk-core1/DEBIAN/shlibs"
# The symbols file names exactly the exports, each with the version that brought it.
symbols=$data/libqov-pos-sdk-core1.symbols
if ! diff <(sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$symbols" | LC_ALL=C sort) \
          <(grep -v '^#' "$source_dir/tests/binding/exports.txt" | LC_ALL=C sort); then
  echo "$symbols does not list exactly the exports of tests/binding/exports.txt" >&2
  exit 1
fi
cp "$symbols" "$work/debian/libqov-pos-sdk-core1/DEBIAN/symbols"
echo "activate-noawait ldconfig" > "$work/debian/libqov-pos-sdk-core1/DEBIAN/triggers"
printf 'Source: qov-pos-sdk\nPackage: qov-pos-sdk\n' > "$work/debian/control"

# shlibs_of PACKAGE: the Depends of the ELF files in PACKAGE, as dpkg-shlibdeps finds them.
shlibs_of() {
  local files
  mapfile -d '' -t files < <(elf_files "$work/debian/$1")
  (cd "$work" && dpkg-shlibdeps -O -l"debian/libqov-pos-sdk-core1/${libdir#./}" "${files[@]}" \
     2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# finish PACKAGE CONTROL_FIELDS: docs, md5sums and control file, then the .deb.
finish() {
  local name=$1 fields=$2 tree=$work/debian/$1
  local doc=$tree/usr/share/doc/$name
  if [ ! -L "$doc" ]; then
    mkdir -p "$doc"
    cp "$data/copyright" "$doc/copyright"
    gzip -9nc "$data/changelog" > "$doc/changelog.gz"
  fi
  find "$tree/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true
  if [ -f "$data/$name.lintian-overrides" ]; then
    mkdir -p "$tree/usr/share/lintian/overrides"
    cp "$data/$name.lintian-overrides" "$tree/usr/share/lintian/overrides/$name"
  fi
  find "$tree" -path "$tree/DEBIAN" -prune -o -type d -exec chmod 0755 {} +
  find "$tree" -path "$tree/DEBIAN" -prune -o -type f ! -perm -u+x -exec chmod 0644 {} +
  find "$tree" -path "$tree/DEBIAN" -prune -o -type f -perm -u+x -exec chmod 0755 {} +
  mkdir -p "$tree/DEBIAN"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
     xargs -0r md5sum) > "$tree/DEBIAN/md5sums"
  local size
  size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
  {
    echo "$fields" | sed -n '/^Package:/p'
    echo "Source: qov-pos-sdk"
    echo "Version: $version"
    echo "$fields" | grep -q '^Architecture:' || echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    echo "$fields" | sed '/^Package:/d'
    echo "Priority: optional"
  } > "$tree/DEBIAN/control"
  chmod 0644 "$tree/DEBIAN"/*
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/${name}_${version}_$(
    sed -n 's/^Architecture: //p' "$tree/DEBIAN/control").deb" >/dev/null
}

# control PACKAGE: the package's control text with its substitutions made.
control() {
  sed -e "s/@VERSION@/$version/g" -e "s/@SHLIBS@/$(shlibs_of "$1")/g" "$data/$1.control"
}

dbgsym_control() {
  cat <<EOF
Package: $1-dbgsym
Section: debug
$(grep '^Multi-Arch:' "$data/$1.control")
Depends: $1 (= $version)
Auto-Built-Package: debug-symbols
Build-Ids: $(cat "$work/$1.build-ids")
Description: debug symbols for $1
EOF
}

echo "== packages"
for package in libqov-pos-sdk-core1 libqov-pos-sdk-core-dev qov-pos-tools python3-qov-pos \
               libqov-pos-java; do
  finish "$package" "$(control "$package")"
done
for package in libqov-pos-sdk-core1 qov-pos-tools; do
  finish "$package-dbgsym" "$(dbgsym_control "$package" | sed "/^$/d")"
done
ls "$out"/*.deb
