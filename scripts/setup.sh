#!/usr/bin/env bash
# Installs what the build and the tests need (only what is missing), makes
# Debian's reference LAPACK/BLAS the selected provider, then configures and
# builds into build/ (or $BUILD_DIR). Extra arguments go to cmake.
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

# Results and figures are for the reference LAPACK: OpenBLAS builds either
# serialise concurrent calls or are unsafe when called from OpenMP threads.
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
for lib in libblas.so.3 liblapack.so.3; do
  name="$lib-$arch"
  ref="/usr/lib/$arch/$( [[ $lib == libblas* ]] && echo blas || echo lapack )/$lib"
  current=$(update-alternatives --query "$name" 2>/dev/null | awk '/^Value:/{print $2}')
  if [[ -n "$current" && "$current" != "$ref" && -e "$ref" ]]; then
    echo "setup: $name pointed to $current; selecting the reference $ref"
    update-alternatives --set "$name" "$ref"
  fi
done

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" -j "$(nproc)"
