#!/usr/bin/env bash
# Installs what the build and the tests need (only what is missing), then
# configures and builds into build/ (or $BUILD_DIR). Extra arguments go to
# cmake. The machine's BLAS/LAPACK selection is left as it is: the library's
# results do not depend on it, and the tests that compare with LAPACK's own
# bits load Debian's reference LAPACK (liblapack3, libblas3) explicitly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libarmadillo-dev
          liblapack3 liblapack-dev libblas3 libblas-dev
          libgtest-dev libgmock-dev libbenchmark-dev libpng-dev python3-numpy
          clang libclang-rt-dev libomp-dev valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" -j "$(nproc)"
