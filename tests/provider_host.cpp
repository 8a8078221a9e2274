// A host that runs the whole filter on the synthetic tube volume and writes
// both outputs to a file, after checking which LAPACK the loader gave it:
// provider.cmake runs it under the reference LAPACK and under OpenBLAS and
// compares the files bit for bit.
//
// Usage: provider_host OUTPUT EXPECTED_LAPACK_PATH_FRAGMENT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../examples/synthetic_volume.hpp"
#include "vasculon.hpp"

namespace {

// The path of the liblapack mapped into this process, from /proc/self/maps.
std::string LoadedLapack() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("liblapack.so", slash) != std::string::npos)
      return line.substr(slash);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: provider_host OUTPUT EXPECTED_LAPACK_PATH_FRAGMENT\n";
    return 2;
  }
  const std::string lapack = LoadedLapack();
  std::cout << "loaded LAPACK: " << (lapack.empty() ? "(none)" : lapack) << "\n";
  if (lapack.find(argv[2]) == std::string::npos) {
    std::cerr << "expected a liblapack whose path contains '" << argv[2] << "'\n";
    return 1;
  }

  const vasculon_demo::SyntheticVolume v = vasculon_demo::MakeSyntheticVolume(64, 56, 48, 7);
  std::vector<float> input = v.voxels;
  const std::size_t n = input.size();
  std::vector<float> out(4 * n);
  // Bright and dark vessels over the scales 1 to 3 step 0.5.
  ComputeFrangiResponseFromRaw(input.data(), v.n_cols, v.n_rows, v.n_slices, true, &out[0],
                               &out[n], 1.0f, 3.0f, 0.5f, 0.5f, 0.5f, 0.25f);
  ComputeFrangiResponseFromRaw(input.data(), v.n_cols, v.n_rows, v.n_slices, false, &out[2 * n],
                               &out[3 * n], 1.0f, 3.0f, 0.5f, 0.5f, 0.5f, 0.25f);
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr || std::fwrite(out.data(), sizeof(float), out.size(), file) != out.size() ||
      std::fclose(file) != 0) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
