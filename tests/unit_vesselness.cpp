// The per-voxel Frangi measure: ordering by magnitude, the zero rule, the
// measure's float bits, and the eigen-solver's failure and warnings. Every
// case runs through both voxel paths, which must give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "float_bits.hpp"
#include "internal.hpp"
#include "tube_volume.hpp"
#include "vesselness_reference.hpp"

namespace {

using vasculon::FrangiCoefficients;
using vasculon::VoxelPath;
using Hessian = arma::Mat<float>::fixed<3, 3>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr VoxelPath kPaths[] = {VoxelPath::kFull, VoxelPath::kFast};

// alpha = beta = 0.5, c = 1.
constexpr FrangiCoefficients kCoefficients{-2.0f, -2.0f, -0.5f};

const char* Name(VoxelPath path) { return path == VoxelPath::kFull ? "full" : "fast"; }

FrangiCoefficients CoefficientsOf(float alpha, float beta, float c) {
  return {-0.5f / (alpha * alpha), -0.5f / (beta * beta), -0.5f / (c * c)};
}

float ReferenceMeasure(float l1, float l2, float l3, bool bright, FrangiCoefficients const& k) {
  return reference::Measure(l1, l2, l3, bright, k.alpha_coefficient, k.beta_coefficient,
                            k.c_coefficient);
}

Hessian Diagonal(float h0, float h1, float h2) {
  Hessian h;
  h.zeros();
  h(0, 0) = h0;
  h(1, 1) = h1;
  h(2, 2) = h2;
  return h;
}

// A 5x6x7 volume of filler whose stencil around `at` gives diag(h0, h1, h2):
// centre and edge neighbours 0, the two neighbours along axis n h_n/2.
arma::Cube<float> DiagonalNeighbourhood(float h0, float h1, float h2, arma::uword i,
                                        arma::uword j, arma::uword k) {
  arma::Cube<float> volume(5, 6, 7);
  volume.fill(9.0f);
  for (int dj = -1; dj <= 1; ++dj)
    for (int dk = -1; dk <= 1; ++dk) {
      volume(i, j + dj, k + dk) = 0.0f;
      volume(i + dj, j, k + dk) = 0.0f;
      volume(i + dj, j + dk, k) = 0.0f;
    }
  volume(i - 1, j, k) = volume(i + 1, j, k) = h0 / 2;
  volume(i, j - 1, k) = volume(i, j + 1, k) = h1 / 2;
  volume(i, j, k - 1) = volume(i, j, k + 1) = h2 / 2;
  return volume;
}

// The measure at voxel (i, j, k): its Hessian by the exported stencil, then
// the measure of that Hessian.
float VoxelResponse(arma::Cube<float> const& volume, arma::uword i, arma::uword j, arma::uword k,
                    bool bright, FrangiCoefficients const& c, VoxelPath path) {
  arma::Mat<float>::fixed<3, 3> hessian;
  ComputeLocalHessianMatrix(volume, static_cast<int>(i), static_cast<int>(j),
                            static_cast<int>(k), hessian);
  return vasculon::VesselnessOfHessian(hessian, bright, c, path);
}

struct DiagonalCase {
  float h0, h1, h2;  // the diagonal Hessian
  float l1, l2, l3;  // its eigenvalues ordered by magnitude, worked by hand
  float bright;      // approximate V for bright vessels (0: exactly +0)
  float dark;        // approximate V for dark vessels (0: exactly +0)
};

// alpha = beta = 0.5, c = 1 throughout.
const DiagonalCase kDiagonalCases[] = {
    {0, 0, 0, 0, 0, 0, 0, 0},                       // constant neighbourhood
    {0, -2, -2, 0, -2, -2, 0.84883f, 0},            // bright tube along the rows
    {-2, 0, -2, 0, -2, -2, 0.84883f, 0},            // ... along the columns
    {-2, -2, 0, 0, -2, -2, 0.84883f, 0},            // ... along the slices
    {0, 2, 2, 0, 2, 2, 0, 0.84883f},                // dark tube
    {-5, -1, 1, -1, 1, -5, 0, 0},                   // tie: -1 before 1
    {-1, 1, 5, -1, 1, 5, 0, 0.051537f},             // tie: -1 before 1
    {-4, -1, 0.5f, 0.5f, -1, -4, 0.10368f, 0},      // positive smallest kept
    {2, -2, 2, -2, 2, 2, 0, 0.11673f},              // three equal magnitudes
    {0, 0, -3, 0, 0, -3, 0, 0},                     // zero middle eigenvalue
    {0, 0, 3, 0, 0, 3, 0, 0},                       // zero middle eigenvalue
    {-3, -3, -3, -3, -3, -3, 0.11702f, 0},          // blob: both ratios 1
};

TEST(VoxelVesselness, DiagonalHessiansGiveTheMeasureBits) {
  for (const DiagonalCase& d : kDiagonalCases) {
    for (bool bright : {true, false}) {
      const float approx = bright ? d.bright : d.dark;
      const float expected = ReferenceMeasure(d.l1, d.l2, d.l3, bright, kCoefficients);
      const arma::Cube<float> volume = DiagonalNeighbourhood(d.h0, d.h1, d.h2, 3, 2, 4);
      for (VoxelPath path : kPaths) {
        SCOPED_TRACE(testing::Message() << "diag(" << d.h0 << ", " << d.h1 << ", " << d.h2
                                        << ") bright=" << bright << " " << Name(path));
        const float v = VoxelResponse(volume, 3, 2, 4, bright, kCoefficients, path);
        EXPECT_TRUE(reference::SameBits(v, expected)) << v << " vs " << expected;
        if (approx == 0) {
          EXPECT_TRUE(reference::SameBits(v, 0.0f)) << v;
        } else {
          EXPECT_NEAR(v, approx, 5e-6f);
        }
        const float from_hessian = vasculon::VesselnessOfHessian(
            Diagonal(d.h0, d.h1, d.h2), bright, kCoefficients, path);
        EXPECT_TRUE(reference::SameBits(from_hessian, expected));
      }
      // The solver returns the diagonal sorted ascending.
      float e[3] = {d.h0, d.h1, d.h2};
      std::sort(e, e + 3);
      EXPECT_TRUE(reference::SameBits(
          vasculon::VesselnessOfEigenvalues(e[0], e[1], e[2], bright, kCoefficients), expected));
    }
  }
}

TEST(VoxelVesselness, ConstantNeighbourhoodGivesPositiveZero) {
  arma::Cube<float> volume(3, 3, 3);
  volume.fill(7.5f);
  for (bool bright : {true, false})
    for (VoxelPath path : kPaths)
      EXPECT_TRUE(reference::SameBits(VoxelResponse(volume, 1, 1, 1, bright, kCoefficients, path),
                                      0.0f));
}

// Eigenvalues as the solver returns them (ascending), straight into the
// measure: zero middle eigenvalues of either sign, and NaN.
TEST(VoxelVesselness, EigenvalueEdgeCases) {
  struct Case {
    float e0, e1, e2;
    bool bright;
    float expected;  // NaN: V must be NaN
  };
  const Case cases[] = {
      // A zero middle eigenvalue gives +0 even where the measure would be
      // 0/0; -0 counts as zero.
      {-4, -0.0f, -0.0f, true, 0.0f},
      {-0.0f, -0.0f, 4, false, 0.0f},
      {-4, 0.0f, 0.0f, true, 0.0f},
      // NaN eigenvalues (a failed decomposition) give NaN under both
      // polarities.
      {kNaN, kNaN, kNaN, true, kNaN},
      {kNaN, kNaN, kNaN, false, kNaN},
      // A NaN never makes a zero test hold, but a finite eigenvalue can.
      {kNaN, 1, 2, true, 0.0f},
      {kNaN, 1, 2, false, kNaN},
      {-2, -1, kNaN, true, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.e0 << ", " << c.e1 << ", " << c.e2
                                    << " bright=" << c.bright);
    const float v = vasculon::VesselnessOfEigenvalues(c.e0, c.e1, c.e2, c.bright, kCoefficients);
    EXPECT_TRUE(reference::SameBits(v, c.expected)) << v;
  }
}

// The exponentials in this build's arithmetic. For these triples one of the
// three exponent arguments, (alpha_coefficient*Ra)*Ra, (beta_coefficient*Rb)*Rb
// or (c_coefficient*S)*S, is a float whose float exponential and rounded
// double exponential differ in the last bit, and the difference reaches the
// measure. The expected bits of both arithmetics are pinned, so evaluating
// the exponentials in the other one fails in either build.
TEST(VoxelVesselness, ExponentialsAreEvaluatedInThisBuildsArithmetic) {
  struct Case {
    float e0, e1, e2;  // ascending, as the solver returns them
    bool bright;
    const char* term;  // the exponential that rounds differently
    std::uint32_t float_bits, double_bits;
  };
  const Case cases[] = {
      {-0x1.138p+1f, -0x1.2e8p+0f, -0x1.18p-3f, true, "E1", 0x3ed94f05u, 0x3ed94f07u},
      {-0x1.202p+1f, -0x1.86p-3f, -0x1p-7f, true, "E1", 0x3c56a278u, 0x3c56a2b3u},
      {0x1.75p-2f, 0x1.498p-1f, 0x1.bfep+1f, false, "E1", 0x3d6dc481u, 0x3d6dc48fu},
      {-0x1.09p+1f, -0x1.b74p+0f, -0x1.b68p+0f, true, "E2", 0x3e11af73u, 0x3e11af72u},
      {0x1.57p-1f, 0x1.dacp+1f, 0x1.f72p+1f, false, "E2", 0x3f4826cfu, 0x3f4826ceu},
      {-0x1.83p-1f, -0x1.b6p-3f, -0x1.5p-5f, true, "E3", 0x3d1deff6u, 0x3d1deff8u},
      {0x1.56p-2f, 0x1.b2p-1f, 0x1.69cp+0f, false, "E3", 0x3ea50102u, 0x3ea50103u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.e0 << ", " << c.e1 << ", " << c.e2
                                    << " bright=" << c.bright << " " << c.term);
    ASSERT_NE(c.float_bits, c.double_bits);
#if defined(VASCULON_DOUBLE_PRECISION_EXP)
    const std::uint32_t expected = c.double_bits;
#else
    const std::uint32_t expected = c.float_bits;
#endif
    const float v = vasculon::VesselnessOfEigenvalues(c.e0, c.e1, c.e2, c.bright, kCoefficients);
    EXPECT_EQ(Bits(v), expected) << std::hexfloat << v;
  }
}

// A non-finite Hessian element: Armadillo's symmetry check looks at H(1,0)
// and H(2,0) only; any non-finite element in the upper triangle makes the
// decomposition fail, and the voxel's value is NaN.
TEST(VoxelVesselness, NonFiniteHessianWarnsAndGivesNaN) {
  const std::string kNotSymmetric = "\nwarning: eig_sym(): given matrix is not symmetric\n";
  const std::string kFailed = "\nwarning: eig_sym(): decomposition failed\n";
  struct Case {
    arma::uword row, col;
    float value;
    bool not_symmetric_warning;
  };
  const Case cases[] = {
      {1, 0, kNaN, true}, {1, 0, kInf, true},  {1, 0, -kInf, true}, {2, 0, kNaN, true},
      {2, 0, kInf, true}, {2, 1, kNaN, false}, {2, 1, kInf, false}, {0, 0, kNaN, false},
      {2, 2, -kInf, false},
  };
  for (const Case& c : cases) {
    Hessian h = Diagonal(0, -2, -2);
    h(c.row, c.col) = c.value;
    h(c.col, c.row) = c.value;
    const std::string expected = (c.not_symmetric_warning ? kNotSymmetric : "") + kFailed;
    for (bool bright : {true, false})
      for (VoxelPath path : kPaths) {
        SCOPED_TRACE(testing::Message() << "H(" << c.row << "," << c.col << ") = " << c.value
                                        << " bright=" << bright << " " << Name(path));
        testing::internal::CaptureStderr();
        const float v = vasculon::VesselnessOfHessian(h, bright, kCoefficients, path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        EXPECT_TRUE(std::isnan(v)) << v;
      }
  }
}

// The same through the volume: a NaN that only H(1,0) reads, and one that
// only H(2,1) reads.
TEST(VoxelVesselness, NaNNeighbourFeedingOneMixedDerivative) {
  const std::string kNotSymmetric = "\nwarning: eig_sym(): given matrix is not symmetric\n";
  const std::string kFailed = "\nwarning: eig_sym(): decomposition failed\n";
  for (bool feeds_h10 : {true, false}) {
    arma::Cube<float> volume = DiagonalNeighbourhood(0, -2, -2, 2, 2, 2);
    if (feeds_h10) {
      volume(1, 1, 2) = kNaN;  // (i-1, j-1, k)
    } else {
      volume(2, 1, 1) = kNaN;  // (i, j-1, k-1)
    }
    for (VoxelPath path : kPaths) {
      SCOPED_TRACE(testing::Message() << "feeds H(1,0): " << feeds_h10 << " " << Name(path));
      testing::internal::CaptureStderr();
      const float v = VoxelResponse(volume, 2, 2, 2, true, kCoefficients, path);
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                (feeds_h10 ? kNotSymmetric : "") + kFailed);
      EXPECT_TRUE(std::isnan(v)) << v;
    }
  }
}

// Random symmetric Hessians of many shapes and magnitudes: both paths equal
// the test's own decomposition and measure, and every value lies in [0, 1]
// or is NaN.
TEST(VoxelVesselness, RandomHessiansMatchTheReferenceOnBothPaths) {
  std::mt19937 rng(20240611u);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> small(-3, 3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-4.0f, 4.0f);
  auto element = [&]() -> float {
    const int k = kind(rng);
    if (k < 2) return 0.0f;
    if (k < 5) return static_cast<float>(small(rng));
    return unit(rng) * std::pow(10.0f, exponent(rng));
  };
  const FrangiCoefficients coefficient_sets[] = {
      kCoefficients, CoefficientsOf(1.0f, 1.0f, 0.01f), CoefficientsOf(0.2f, 3.0f, 500.0f)};
  int mismatches = 0;
  for (int n = 0; n < 4000; ++n) {
    Hessian h;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c <= r; ++c) h(r, c) = h(c, r) = element();
    if (n % 4 == 0) h(0, 1) = h(1, 0) = h(0, 2) = h(2, 0) = h(1, 2) = h(2, 1) = 0.0f;
    if (n % 7 == 0) h(2, 2) = h(1, 1);
    const FrangiCoefficients& k = coefficient_sets[n % 3];
    for (bool bright : {true, false}) {
      const float expected = reference::Vesselness(h, bright, k.alpha_coefficient,
                                                   k.beta_coefficient, k.c_coefficient);
      for (VoxelPath path : kPaths) {
        const float v = vasculon::VesselnessOfHessian(h, bright, k, path);
        if (!reference::SameBits(v, expected) && ++mismatches <= 5) {
          ADD_FAILURE() << Name(path) << " bright=" << bright << " gives " << v << ", expected "
                        << expected << " for\n"
                        << h;
        }
        EXPECT_TRUE(std::isnan(v) || (v >= 0.0f && v <= 1.0f)) << v;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The whole filter with either path gives the same bits and the same lines.
TEST(VoxelVesselness, BothPathsGiveTheSameFilterResult) {
  const int n_rows = 9, n_cols = 8, n_slices = 7;
  const size_t n = static_cast<size_t>(n_rows) * n_cols * n_slices;
  std::mt19937 rng(7u);
  std::uniform_real_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> input = tube_volume::Make(
      {n_cols, n_rows, n_slices, {{tube_volume::Axis::kRows, 4.0f, 3.0f, tube_volume::Lorentzian}},
       0.0f, [&] { return noise(rng); }});
  for (bool bright : {true, false}) {
    std::vector<float> response[2], scale[2];
    std::string lines[2];
    for (int p = 0; p < 2; ++p) {
      response[p].assign(n, 5.0f);
      scale[p].assign(n, 5.0f);
      testing::internal::CaptureStdout();
      vasculon::ComputeFrangiResponse(input.data(), n_cols, n_rows, n_slices, bright,
                                      response[p].data(), scale[p].data(), -1.0f, 2.0f, 0.5f,
                                      vasculon::FrangiCoefficientsOf(0.5f, 0.5f, 1.0f), kPaths[p]);
      lines[p] = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(lines[0], lines[1]);
    for (size_t m = 0; m < n; ++m) {
      ASSERT_TRUE(reference::SameBits(response[0][m], response[1][m])) << "bright=" << bright
                                                                        << " element " << m;
      ASSERT_TRUE(reference::SameBits(scale[0][m], scale[1][m])) << "bright=" << bright
                                                                  << " element " << m;
    }
  }
}

}  // namespace
