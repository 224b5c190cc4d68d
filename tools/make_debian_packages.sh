#!/usr/bin/env bash
# Builds the Debian source package (debian/) and its binary packages with dpkg-buildpackage, in
# a copy of the source tree that holds its files and none of its build trees.
# Usage: make_debian_packages.sh OUT_DIR [ARCH]
# Without ARCH: every package for this machine (the architecture-independent ones too) and the
# source package. With ARCH (arm64, armhf): the architecture-dependent packages, cross-built.
# Either way without the suite (profile nocheck), which the build's own tree runs; a plain
# `dpkg-buildpackage -b` runs it too. Missing build dependencies are installed first (apt-get
# build-dep). The files land in OUT_DIR.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
arch=${2:-}
"$source_dir/tools/install_debian_packages.sh" dpkg-dev git
version=$(cd "$source_dir" && dpkg-parsechangelog -SVersion)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/qov-pos-sdk-$version
mkdir -p "$tree"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
   xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
   tar --null -T - -cf -) | tar -xf - -C "$tree"

# The source package's build dependencies that are missing (the cross ones with ARCH: its
# architecture must be known to dpkg, as tools/setup_arm_emulation.sh ARCH makes it), installed
# with apt from debian/control, so that a machine as it comes builds the packages too.
if [ -z "$arch" ]; then
  check=(-P nocheck) depends=(-P nocheck)
else
  check=(-B -a "$arch" -P cross,nocheck) depends=(--arch-only -a "$arch" -P cross,nocheck)
fi
if ! (cd "$tree" && dpkg-checkbuilddeps "${check[@]}" >/dev/null 2>&1); then
  "$source_dir/tools/install_debian_packages.sh" --build-dep "${depends[@]}" "$tree"
fi

export DEB_BUILD_OPTIONS="nocheck parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
if [ -z "$arch" ]; then
  (cd "$tree" && dpkg-buildpackage --build=source,any,all -Pnocheck -us -uc)
else
  (cd "$tree" && dpkg-buildpackage -a "$arch" -Pcross,nocheck --build=any -us -uc)
fi
rm -f "$out"/*.deb "$out"/*.dsc "$out"/*.tar.* "$out"/*.changes "$out"/*.buildinfo
find "$work" -maxdepth 1 -type f -exec mv {} "$out"/ \;
ls "$out"
