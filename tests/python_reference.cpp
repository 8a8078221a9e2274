// Writes the results of two calls of the filter on a small deterministic
// volume to a file, for comparison with the same calls made from Python
// (ctypes_host.py builds the same volume and must get the same bits).
//
// File layout, native float32: the input volume, then response and scale of
// the bright call, then response and scale of the dark call.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "vasculon.hpp"

namespace {

constexpr int kCols = 7, kRows = 9, kSlices = 8;

// A tube along the rows plus a patterned offset, built only from exactly
// rounded float operations so that numpy reproduces every bit.
std::vector<float> Volume() {
  std::vector<float> v(static_cast<size_t>(kCols) * kRows * kSlices);
  for (int k = 0; k < kSlices; ++k)
    for (int j = 0; j < kCols; ++j)
      for (int i = 0; i < kRows; ++i) {
        const float d2 = static_cast<float>((j - 3) * (j - 3) + (k - 4) * (k - 4));
        const float offset = static_cast<float>((i * 7 + j * 13 + k * 29 + i * j * k) % 31) * 0.01f;
        v[i + kRows * (j + kCols * k)] = 1.0f / (1.0f + d2) + offset;
      }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::vector<float> input = Volume();
  const size_t n = input.size();
  std::vector<float> out(5 * n);
  std::copy(input.begin(), input.end(), out.begin());
  ComputeFrangiResponseFromRaw(input.data(), kCols, kRows, kSlices, true, &out[n], &out[2 * n],
                               0.5f, 2.0f, 0.5f, 0.5f, 0.5f, 1.0f);
  ComputeFrangiResponseFromRaw(input.data(), kCols, kRows, kSlices, false, &out[3 * n],
                               &out[4 * n], -1.0f, 1.5f, 0.5f, 0.65f, 1.05f, 1.3f);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(out.data(), sizeof(float), out.size(), f) != out.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
