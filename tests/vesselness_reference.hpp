// An independent, test-side evaluation of the Frangi measure: eigenvalues
// ordered by magnitude with a stable sort, the zero rule, and the measure
// written out in its float operation order. The tests pin the library's bits
// against it.
#ifndef VASCULON_TESTS_VESSELNESS_REFERENCE_HPP
#define VASCULON_TESTS_VESSELNESS_REFERENCE_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <armadillo>

#include "float_bits.hpp"

namespace reference {

inline float Exp(float x) {
#if defined(VASCULON_DOUBLE_PRECISION_EXP)
  return static_cast<float>(std::exp(static_cast<double>(x)));
#else
  return std::exp(x);
#endif
}

// The measure from eigenvalues already ordered |l1| <= |l2| <= |l3|.
inline float Measure(float l1, float l2, float l3, bool bright_vessels, float alpha_coefficient,
                     float beta_coefficient, float c_coefficient) {
  const bool wrong_polarity = bright_vessels ? (l2 > 0.0f || l3 > 0.0f) : (l2 < 0.0f || l3 < 0.0f);
  if (wrong_polarity || std::fabs(l2) == 0.0f) return 0.0f;
  const float a1 = std::fabs(l1), a2 = std::fabs(l2), a3 = std::fabs(l3);
  const float ra = a2 / a3;
  const float rb = a1 / std::sqrt(a2 * a3);
  const float s = std::sqrt((a2 * a2 + a1 * a1) + a3 * a3);
  const float e1 = Exp((alpha_coefficient * ra) * ra);
  const float e2 = Exp((beta_coefficient * rb) * rb);
  const float e3 = Exp((c_coefficient * s) * s);
  const float one_minus_e1 = 1.0f - e1;
  const float one_minus_e3 = 1.0f - e3;
  const float partial = one_minus_e1 * e2;
  return partial * one_minus_e3;
}

// Eigen-decomposition in the test itself (so the test and the library see
// the same LAPACK), then the measure. A failed decomposition gives NaN.
inline float Vesselness(arma::Mat<float>::fixed<3, 3> const& hessian, bool bright_vessels,
                        float alpha_coefficient, float beta_coefficient, float c_coefficient) {
  arma::Col<float>::fixed<3> values;
  arma::Mat<float>::fixed<3, 3> vectors;
  if (!arma::eig_sym(values, vectors, hessian)) return std::numeric_limits<float>::quiet_NaN();
  std::array<float, 3> l = {values[0], values[1], values[2]};
  std::stable_sort(l.begin(), l.end(),
                   [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  return Measure(l[0], l[1], l[2], bright_vessels, alpha_coefficient, beta_coefficient,
                 c_coefficient);
}

// The comparison its results take: equal bits, or both NaN.
using ::SameBits;

}  // namespace reference

#endif  // VASCULON_TESTS_VESSELNESS_REFERENCE_HPP
