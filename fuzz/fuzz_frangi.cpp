// Fuzz target: the raw-buffer entry point with extents up to 8 per axis (or
// arbitrary extents that describe no buffer), any scale range of at most six
// scales, any Frangi parameters and voxel values. The library's exceptions
// are documented outcomes and are caught; what each call must give is
// checked, and a crash, leak, hang or sanitizer report is a failure.
//
// Input: a mode byte (polarity, raw voxel floats, raw extents, aliasing, a
// second run with another team size), a team size byte, three extents, the
// six float parameters, then the voxels.
#include <omp.h>

#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "fuzz_input.hpp"
#include "vasculon.hpp"

namespace {

fuzz::KeepBuffer g_out;
fuzz::DropBuffer g_err;
constexpr float kSentinel = -777.0f;
constexpr size_t kMaxScales = 6;

enum class Alias { kNone, kResponseIsInput, kScaleIsInput };

struct Run {
  bool threw = false;
  bool invalid_argument = false;
  std::vector<float> input, response, scale;
  std::string out;
};

Run Call(const std::vector<float>& voxels, int n_cols, int n_rows, int n_slices, bool bright,
         Alias alias, const float (&p)[6], int threads) {
  Run r;
  r.input = voxels;
  r.response.assign(voxels.size(), kSentinel);
  r.scale.assign(voxels.size(), kSentinel);
  float* input = voxels.empty() ? nullptr : r.input.data();
  float* response = alias == Alias::kResponseIsInput ? input : r.response.data();
  float* scale = alias == Alias::kScaleIsInput ? input : r.scale.data();
  omp_set_num_threads(threads);
  g_out.text.clear();
  try {
    ComputeFrangiResponseFromRaw(input, n_cols, n_rows, n_slices, bright, response, scale, p[0],
                                 p[1], p[2], p[3], p[4], p[5]);
  } catch (const std::invalid_argument&) {
    r.threw = r.invalid_argument = true;
  } catch (const std::logic_error&) {
    r.threw = true;
  } catch (const std::bad_alloc&) {  // bad_array_new_length for some negative extents
    r.threw = true;
  }
  r.out = g_out.text;
  return r;
}

std::string ProgressLines(const std::vector<float>& scales, size_t count) {
  std::ostringstream lines;
  for (size_t n = 0; n < count; ++n) lines << "Frangi@scale " << static_cast<double>(scales[n]) << '\n';
  return lines.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(&g_out);
  std::cerr.rdbuf(&g_err);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool bright = mode & 1, raw_voxels = mode & 2, raw_extents = mode & 4;
  const Alias alias = static_cast<Alias>(((mode >> 3) & 3) % 3);
  const bool compare_threads = mode & 0x20;
  const int threads = 1 + in.Byte() % 4;

  int extents[3];  // n_cols, n_rows, n_slices, in the entry point's order
  for (int& e : extents) e = raw_extents ? in.RawInt() : in.Byte() % 9;
  const bool extents_refused = extents[0] <= 0 || extents[1] <= 0 || extents[2] <= 0;
  // Raw extents describe no buffer unless one of them refuses the call
  // before the input is read; others would ask for memory the harness
  // cannot back. A refusal allocates nothing sized by the extents, however
  // large the others are.
  if (raw_extents && !extents_refused) return -1;

  float p[6];
  for (float& x : p) x = in.Parameter();
  const fuzz::ScaleWalk walk = fuzz::WalkScales(p[0], p[1], p[2], kMaxScales);
  if (!extents_refused && (walk.too_many || walk.unaffordable)) return -1;

  const size_t voxels = extents_refused ? 0 : size_t(extents[0]) * extents[1] * extents[2];
  std::vector<float> input(voxels);
  for (float& v : input) v = in.Voxel(raw_voxels);

  const Run r = Call(input, extents[0], extents[1], extents[2], bright, alias, p, threads);
  const std::vector<float>& response = alias == Alias::kResponseIsInput ? r.input : r.response;
  const std::vector<float>& scale = alias == Alias::kScaleIsInput ? r.input : r.scale;

  // Refusals: before any line for extents and stalled steps, at its scale
  // for a sigma without kernel; nothing written to either output.
  if (extents_refused || walk.stalls || walk.kernel_fails) {
    if (!r.threw) fuzz::Fail("a refused call returned");
    if (walk.stalls && !extents_refused && !r.invalid_argument) fuzz::Fail("stall not refused");
    if (!IdenticalBits(r.input, input)) fuzz::Fail("input written by a refused call");
    for (size_t n = 0; n < voxels; ++n)
      if ((alias != Alias::kResponseIsInput && Bits(r.response[n]) != Bits(kSentinel)) ||
          (alias != Alias::kScaleIsInput && Bits(r.scale[n]) != Bits(kSentinel)))
        fuzz::Fail("output written by a refused call");
    const size_t lines = extents_refused || walk.stalls ? 0 : walk.scales.size();
    if (r.out != ProgressLines(walk.scales, lines)) fuzz::Fail("progress lines of a refused call");
    return 0;
  }
  if (r.threw) fuzz::Fail("a valid call threw");
  if (r.out != ProgressLines(walk.scales, walk.scales.size()) + "Done\n")
    fuzz::Fail("progress lines");
  if (alias == Alias::kNone && !IdenticalBits(r.input, input)) fuzz::Fail("input written");

  // Faces 0 and sigma_min; inside, -1 with NaN where no scale won, else a
  // response in [0, 1] and the sigma of one of the scales.
  const int n_rows = extents[1], n_cols = extents[0], n_slices = extents[2];
  for (int k = 0; k < n_slices; ++k)
    for (int j = 0; j < n_cols; ++j)
      for (int i = 0; i < n_rows; ++i) {
        const size_t n = i + size_t(n_rows) * (j + size_t(n_cols) * k);
        const bool face = i == 0 || j == 0 || k == 0 || i == n_rows - 1 || j == n_cols - 1 ||
                          k == n_slices - 1;
        if (face) {
          if (Bits(response[n]) != 0u) fuzz::Fail("face response");
          // Equal in value: Armadillo's fill writes a zero as +0, also for
          // a sigma_min of -0.
          if (!(scale[n] == p[0] || (std::isnan(scale[n]) && std::isnan(p[0]))))
            fuzz::Fail("face scale");
          continue;
        }
        const float v = response[n];
        if (v == -1.0f) {
          if (!std::isnan(scale[n])) fuzz::Fail("scale where no scale won");
          continue;
        }
        if (!(v >= 0.0f && v <= 1.0f)) fuzz::Fail("response outside [0, 1]");
        bool known = false;
        for (const float s : walk.scales) known |= Bits(s) == Bits(scale[n]);
        if (!known) fuzz::Fail("scale that is not one of the scales");
      }

  if (compare_threads) {
    const Run again = Call(input, extents[0], extents[1], extents[2], bright, alias, p,
                           threads == 1 ? 3 : 1);
    if (!IdenticalBits(again.input, r.input) || !IdenticalBits(again.response, r.response) ||
        !IdenticalBits(again.scale, r.scale))
      fuzz::Fail("result depends on the number of threads");
  }
  return 0;
}
