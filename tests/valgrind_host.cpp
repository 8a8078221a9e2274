// A small host for the memory checker: one end-to-end call of each kind a
// host makes, successful and refused, through the shared library.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "tube_volume.hpp"
#include "vasculon.hpp"

// Runs one tube volume through the Frangi filter and the Gaussian smoother, then repeats those
// calls with bad arguments that must throw. Peak response, refusal count and copied-back size
// decide the exit status. An exception of a type not caught here ends the process instead of being
// counted.
int main() {
  const int n_cols = 9, n_rows = 10, n_slices = 8;
  std::vector<float> input = tube_volume::Make(
      {n_cols, n_rows, n_slices, {{tube_volume::Axis::kRows, 4.0f, 3.5f, [](float d2) {
                                     return tube_volume::Gaussian(d2, 3.0f);
                                   }}}});
  std::vector<float> response(input.size()), scale(input.size());
  ComputeFrangiResponseFromRaw(input.data(), n_cols, n_rows, n_slices, true, response.data(),
                               scale.data(), 1.0f, 2.0f, 1.0f, 0.5f, 0.5f, 0.5f);
  float largest = 0.0f;
  // fmax returns the other operand when one is NaN, so a NaN voxel leaves the peak unchanged.
  for (const float v : response) largest = std::fmax(largest, v);

  // Rows come first here, whereas the raw calls take columns first.
  const arma::Cube<float> volume(input.data(), n_rows, n_cols, n_slices);
  arma::Cube<float> smoothed;
  SmoothVolumeWithGaussian(volume, smoothed, 1.0f);
  std::vector<float> raw(smoothed.n_elem);
  FromArmadilloToRaw(smoothed, raw.data());

  // Refusals leave through exceptions, with everything released.
  int refused = 0;
  try {
    ComputeFrangiResponseFromRaw(input.data(), 0, n_rows, n_slices, true, response.data(),
                                 scale.data(), 1.0f, 2.0f, 1.0f, 0.5f, 0.5f, 0.5f);
  } catch (const std::logic_error&) {
    ++refused;
  }
  // A narrower catch than the other two: a plain logic_error would escape.
  try {
    ComputeFrangiResponseFromRaw(input.data(), n_cols, n_rows, n_slices, true, response.data(),
                                 scale.data(), 1.0f, 2.0f, 0.0f, 0.5f, 0.5f, 0.5f);
  } catch (const std::invalid_argument&) {
    ++refused;
  }
  try {
    SmoothVolumeWithGaussian(volume, smoothed, std::nanf(""));
  } catch (const std::logic_error&) {
    ++refused;
  }
  // A bad call that returns normally leaves refused below 3; the size must be 9 * 10 * 8 = 720.
  const bool ok = largest > 0.05f && refused == 3 && raw.size() == input.size();
  std::printf("valgrind host: %s\n", ok ? "ok" : "unexpected results");
  return ok ? 0 : 1;
}
