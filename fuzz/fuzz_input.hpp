// Shared pieces of the fuzz targets: decoding the fuzzer's bytes into
// parameters and voxels, walking the scale sequence as the library does, and
// stream buffers that keep the library's output away from the terminal.
#ifndef VASCULON_FUZZ_INPUT_HPP
#define VASCULON_FUZZ_INPUT_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <streambuf>
#include <string>
#include <vector>

#include "../tests/float_bits.hpp"

namespace fuzz {

// Reads the input front to back; past its end every byte is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

  float RawFloat() {
    uint32_t bits = 0;
    for (int n = 0; n < 4; ++n) bits |= static_cast<uint32_t>(Byte()) << (8 * n);
    return FromBits(bits);
  }

  int32_t RawInt() {
    uint32_t bits = 0;
    for (int n = 0; n < 4; ++n) bits |= static_cast<uint32_t>(Byte()) << (8 * n);
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // Mostly small readable values (multiples of 1/16 in [-6.25, 6.19]), some
  // values that matter at the edges, and any float bit pattern.
  float Parameter() {
    const uint8_t b = Byte();
    if (b < 200) return (static_cast<float>(b) - 100.0f) / 16.0f;
    if (b < 240) return Special(b - 200);
    return RawFloat();
  }

  // One voxel: a byte mapped to [-3, 2.975] or a special value, or any float.
  float Voxel(bool raw) {
    if (raw) return RawFloat();
    const uint8_t b = Byte();
    if (b < 240) return (static_cast<float>(b) - 120.0f) / 40.0f;
    return Special(b - 240);
  }

 private:
  static float Special(int n) {
    static const float values[] = {
        0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), 3e38f, -3e38f, 1e-8f, 0.1f, 1e-3f, 20.0f, 1.0f / 3.0f,
        4e8f, 16777216.0f};
    return values[n % 16];
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// 6*sigma truncated toward zero with the lowest bit set, as the kernel is
// sized; 0 when sigma gives no kernel (the library refuses it).
inline int64_t KernelTaps(float sigma) {
  const float p = 6.0f * sigma;
  if (!(p >= -2147483648.0f && p < 2147483648.0f)) return 0;
  const int32_t size = static_cast<int32_t>(p) | 1;
  return size > 0 ? size : 0;
}

// A positive sigma whose kernel would need more than this many taps is
// skipped: memory grows with sigma, which a host keeps in bounds.
constexpr int64_t kMaxTaps = 4001;

inline bool KernelAffordable(float sigma) { return !(sigma > 0.0f) || KernelTaps(sigma) <= kMaxTaps; }

// The scales the loop runs, walked in single precision exactly as the library
// walks them.
struct ScaleWalk {
  std::vector<float> scales;
  bool stalls = false;       // a runnable scale not followed by a larger sigma or NaN: refused
  bool too_many = false;     // more than the limit: the input is skipped
  bool unaffordable = false; // a kernel beyond kMaxTaps: skipped
  bool kernel_fails = false; // a positive scale with no kernel: refused at that scale, the last
};

inline ScaleWalk WalkScales(float sigma_min, float sigma_max, float sigma_step, size_t limit) {
  ScaleWalk walk;
  for (float sigma = sigma_min; sigma <= sigma_max;) {
    // A positive scale with no kernel ends the loop with the kernel's error
    // after its line, whether or not the step would stall there.
    const bool no_kernel = sigma > 0.0f && KernelTaps(sigma) == 0;
    const float next = sigma + sigma_step;
    if (!no_kernel && !std::isnan(next) && !(next > sigma)) {
      walk.stalls = true;
      return walk;
    }
    if (walk.scales.size() == limit) {
      walk.too_many = true;
      return walk;
    }
    if (no_kernel) {
      walk.scales.push_back(sigma);
      walk.kernel_fails = true;
      return walk;
    }
    if (!KernelAffordable(sigma)) walk.unaffordable = true;
    walk.scales.push_back(sigma);
    sigma = next;
  }
  return walk;
}

// Keeps what the calling thread writes (the library's progress lines).
class KeepBuffer : public std::streambuf {
 public:
  std::string text;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<size_t>(n));
    return n;
  }
};

// Drops everything; safe for concurrent writers (the solver's warnings come
// from worker threads).
class DropBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A broken promise: report and crash, so that the fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz oracle failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz

#endif  // VASCULON_FUZZ_INPUT_HPP
