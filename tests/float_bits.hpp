// Bit patterns of floats, for tests and fuzz targets that compare results to
// the last bit.
//
// Two notions of equality. SameBits: equal bit patterns, except that any NaN
// matches any NaN, since which operand's NaN an operation passes on (and so
// its sign and payload) is the compiler's choice; for results computed by
// two pieces of code. IdenticalBits: every bit, NaN payloads included; for
// buffers that must be left untouched or be reproduced by the same code.
#ifndef VASCULON_TESTS_FLOAT_BITS_HPP
#define VASCULON_TESTS_FLOAT_BITS_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <armadillo>

inline std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float FromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline bool SameBits(float a, float b) {
  return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}

inline bool SameBits(const float* a, const float* b, std::size_t n) {
  for (std::size_t m = 0; m < n; ++m)
    if (!SameBits(a[m], b[m])) return false;
  return true;
}

inline bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && SameBits(a.data(), b.data(), a.size());
}

// Also the same extents.
inline bool SameBits(const arma::Cube<float>& a, const arma::Cube<float>& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols && a.n_slices == b.n_slices &&
         SameBits(a.memptr(), b.memptr(), a.n_elem);
}

inline bool IdenticalBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Also the same extents.
inline bool IdenticalBits(const arma::Cube<float>& a, const arma::Cube<float>& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols && a.n_slices == b.n_slices &&
         (a.n_elem == 0 || std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(float)) == 0);
}

#endif  // VASCULON_TESTS_FLOAT_BITS_HPP
