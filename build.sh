#!/usr/bin/env bash
# Installs what the build needs (Debian packages and the Node.js binding's FFI module, only
# those missing), then configures and builds everything into build/ (or $BUILD_DIR). Extra
# arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libssl-dev pkg-config
          clang clang-format iproute2 util-linux binutils python3 man-db nftables iptables
          nlohmann-json3-dev nettle-dev libmicrohttpd-dev chromium chromium-driver python3-selenium
          openjdk-17-jdk-headless libjna-java junit5 nodejs
          mono-devel libnunit-cil-dev nunit-console)
# npm comes with some builds of nodejs and as a package of its own with others.
command -v npm >/dev/null 2>&1 || packages+=(npm)
tools/install_debian_packages.sh "${packages[@]}"
# The pinned FFI module, as the lock file names it.
if [ ! -f bindings/node/node_modules/koffi/package.json ]; then
  npm ci --prefix bindings/node --no-audit --no-fund --loglevel=error
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j"$(nproc)"
