// Fuzz target: SmoothVolumeWithGaussian on volumes of up to 8 voxels per
// axis with any sigma and voxel values, into a distinct output of the same
// extents, into an output of other extents, and into the input itself; the
// three must agree bit for bit. A sigma without kernel must be refused with
// the target untouched. Crashes, leaks, hangs and sanitizer reports fail.
//
// Input: a mode byte (raw voxel floats, the other extents of the resized
// output, a second run with another team size), a team size byte, three
// extents, sigma, then the voxels.
#include <omp.h>

#include <iostream>
#include <stdexcept>

#include "fuzz_input.hpp"
#include "vasculon.hpp"

namespace {

fuzz::DropBuffer g_drop;
constexpr float kSentinel = -777.0f;

// Smooths into `output`; true when the call returned.
bool Smooth(const arma::Cube<float>& input, arma::Cube<float>& output, float sigma) {
  try {
    SmoothVolumeWithGaussian(input, output, sigma);
    return true;
  } catch (const std::logic_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(&g_drop);
  std::cerr.rdbuf(&g_drop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool raw_voxels = mode & 1, compare_threads = mode & 2;
  const int threads = 1 + in.Byte() % 4;
  const arma::uword n_rows = in.Byte() % 9, n_cols = in.Byte() % 9, n_slices = in.Byte() % 9;
  const float sigma = in.Parameter();
  if (!fuzz::KernelAffordable(sigma)) return -1;
  const bool refused = fuzz::KernelTaps(sigma) == 0;

  arma::Cube<float> input(n_rows, n_cols, n_slices);
  for (float& v : input) v = in.Voxel(raw_voxels);
  const arma::Cube<float> original = input;

  omp_set_num_threads(threads);
  arma::Cube<float> distinct(n_rows, n_cols, n_slices);
  distinct.fill(kSentinel);
  const arma::Cube<float> distinct_before = distinct;
  const bool distinct_ok = Smooth(input, distinct, sigma);

  arma::Cube<float> resized((mode >> 2) % 5, (mode >> 4) % 5, mode >> 6);
  resized.fill(kSentinel);
  const arma::Cube<float> resized_before = resized;
  const bool resized_ok = Smooth(input, resized, sigma);
  if (!IdenticalBits(input, original)) fuzz::Fail("input written");

  const bool itself_ok = Smooth(input, input, sigma);

  if (refused) {
    if (distinct_ok || resized_ok || itself_ok) fuzz::Fail("a sigma without kernel was accepted");
    if (!IdenticalBits(distinct, distinct_before) || !IdenticalBits(resized, resized_before) ||
        !IdenticalBits(input, original))
      fuzz::Fail("a refused call wrote its output");
    return 0;
  }
  if (!distinct_ok || !resized_ok || !itself_ok) fuzz::Fail("a valid call threw");
  if (!IdenticalBits(resized, distinct)) fuzz::Fail("resized output differs");
  if (!IdenticalBits(input, distinct)) fuzz::Fail("smoothing in place differs");

  if (compare_threads) {
    omp_set_num_threads(threads == 1 ? 3 : 1);
    arma::Cube<float> again(n_rows, n_cols, n_slices);
    if (!Smooth(original, again, sigma) || !IdenticalBits(again, distinct))
      fuzz::Fail("result depends on the number of threads");
  }
  return 0;
}
