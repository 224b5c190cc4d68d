#!/usr/bin/env bash
# Installs those of the given Debian packages that are missing (as root, or through sudo); with
# --build-dep, the build dependencies apt-get build-dep reads from its arguments.
# Usage: install_debian_packages.sh PACKAGE...
#        install_debian_packages.sh --build-dep [APT_OPTION...] SOURCE_DIR
set -euo pipefail
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
# Another install on the machine may hold dpkg's lock: wait for it rather than fail.
apt_get() {
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}
if [ "${1:-}" = --build-dep ]; then
  shift
  apt_get update -qq
  apt_get build-dep -y -qq "$@"
  exit
fi
missing=()
for p in "$@"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_get update -qq
  apt_get install -y -qq "${missing[@]}"
fi
