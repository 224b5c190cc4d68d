#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only those missing), then configures and
# builds everything into build/ (or $BUILD_DIR). Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")"

tools/install_debian_packages.sh cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
  libssl-dev pkg-config clang clang-format iproute2 util-linux binutils python3 man-db

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j"$(nproc)"
