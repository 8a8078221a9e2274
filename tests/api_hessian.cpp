// ComputeLocalHessianMatrix as a host calls it: exact values, the float
// operation order, which voxels each element reads, non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vasculon.hpp"
#include "float_bits.hpp"

namespace {

using Hessian = arma::Mat<float>::fixed<3, 3>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A matrix whose every element is NaN, so that any element the function
// leaves unwritten shows.
Hessian Prefilled() {
  Hessian h;
  h.fill(kNaN);
  return h;
}

// Compares all nine elements bit for bit (NaN expected: any NaN).
void ExpectHessian(const Hessian& actual, const float (&expected)[3][3], const std::string& what) {
  for (int m = 0; m < 3; ++m)
    for (int n = 0; n < 3; ++n) {
      const float a = actual(m, n);
      const float e = expected[m][n];
      if (std::isnan(e)) {
        EXPECT_TRUE(std::isnan(a)) << what << ": H(" << m << "," << n << ") = " << a;
      } else {
        EXPECT_EQ(Bits(a), Bits(e)) << what << ": H(" << m << "," << n << ") = " << a
                                    << ", expected " << e;
      }
    }
}

float Polynomial(int i, int j, int k) {
  return static_cast<float>(i * i + 3 * j * j + 5 * k * k + 7 * i * j + 11 * i * k + 13 * j * k +
                            2 * i + 4 * j + 6 * k + 1);
}

arma::Cube<float> PolynomialVolume() {
  arma::Cube<float> volume(5, 4, 3);
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 5; ++i) volume(i, j, k) = Polynomial(i, j, k);
  return volume;
}

constexpr float kPolynomialHessian[3][3] = {{2, 7, 11}, {7, 6, 13}, {11, 13, 10}};

TEST(LocalHessian, QuadraticGivesItsExactSecondDerivativesAtEveryInteriorVoxel) {
  const arma::Cube<float> volume = PolynomialVolume();
  for (int k = 1; k <= 1; ++k)
    for (int j = 1; j <= 2; ++j)
      for (int i = 1; i <= 3; ++i) {
        Hessian h = Prefilled();
        ComputeLocalHessianMatrix(volume, i, j, k, h);
        ExpectHessian(h, kPolynomialHessian,
                      "voxel " + std::to_string(i) + "," + std::to_string(j) + "," +
                          std::to_string(k));
      }
}

TEST(LocalHessian, CornersOfTheBlockAreNeverRead) {
  arma::Cube<float> volume = PolynomialVolume();
  for (int dk : {-1, 1})
    for (int dj : {-1, 1})
      for (int di : {-1, 1}) volume(2 + di, 1 + dj, 1 + dk) = kNaN;
  Hessian h = Prefilled();
  ComputeLocalHessianMatrix(volume, 2, 1, 1, h);
  ExpectHessian(h, kPolynomialHessian, "NaN corners");
}

// A 3x3x3 volume, zero except for the listed voxels, evaluated at (1, 1, 1).
struct Placement {
  int i, j, k;
  float value;
};

struct OrderCase {
  const char* name;
  std::vector<Placement> placements;
  float expected[3][3];
};

TEST(LocalHessian, FollowsTheFloatOperationOrder) {
  constexpr float k24 = 16777216.0f;  // 2^24: adding 1 to it is lost
  constexpr float k23 = 8388608.0f;
  const OrderCase cases[] = {
      // (2^24 - 2*2^23) + 1 = 1; subtracting first from the sum would give 0.
      {"diagonal",
       {{0, 1, 1, k24}, {1, 1, 1, k23}, {2, 1, 1, 1.0f}},
       {{1, 0, 0}, {0, -k24, 0}, {0, 0, -k24}}},
      // ((2^24 + 1) - 2^24) - 0 = 0, then times 0.25; 0.25 in another order.
      {"mixed",
       {{0, 0, 1, k24}, {2, 0, 1, k24}, {2, 2, 1, 1.0f}},
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
  };
  for (const OrderCase& c : cases) {
    arma::Cube<float> volume(3, 3, 3, arma::fill::zeros);
    for (const Placement& p : c.placements) volume(p.i, p.j, p.k) = p.value;
    Hessian h = Prefilled();
    ComputeLocalHessianMatrix(volume, 1, 1, 1, h);
    ExpectHessian(h, c.expected, c.name);
  }
}

// NaN at each voxel of the 3x3x3 block in turn: exactly the elements whose
// difference reads that voxel become NaN. H(m,m) reads the centre and the
// two neighbours along axis m; H(m,n) reads the four voxels one step off on
// both axes m and n. The centre is away from every face and the extents
// differ, so a mix-up of the column and slice strides shows.
TEST(LocalHessian, NaNReachesExactlyTheElementsThatReadIt) {
  const int ci = 2, cj = 3, ck = 2;
  for (int dk = -1; dk <= 1; ++dk)
    for (int dj = -1; dj <= 1; ++dj)
      for (int di = -1; di <= 1; ++di) {
        arma::Cube<float> volume(5, 6, 4);
        volume.fill(1.5f);
        volume(ci + di, cj + dj, ck + dk) = kNaN;
        Hessian h = Prefilled();
        ComputeLocalHessianMatrix(volume, ci, cj, ck, h);

        const int d[3] = {di, dj, dk};
        const int off = (di != 0) + (dj != 0) + (dk != 0);
        float expected[3][3];
        for (int m = 0; m < 3; ++m)
          for (int n = 0; n < 3; ++n) {
            bool reads;
            if (m == n)
              reads = off == 0 || (off == 1 && d[m] != 0);
            else
              reads = off == 2 && d[m] != 0 && d[n] != 0;
            expected[m][n] = reads ? kNaN : 0.0f;
          }
        ExpectHessian(h, expected,
                      "NaN at offset " + std::to_string(di) + "," + std::to_string(dj) + "," +
                          std::to_string(dk));
      }
}

TEST(LocalHessian, ConstantVolumes) {
  // Above half the largest float the doubled centre and the first sum of
  // each mixed term overflow.
  const float huge = 3.0e38f;
  struct Case {
    float value;
    float diagonal;
    float off_diagonal;
  };
  const Case cases[] = {
      {7.25f, 0.0f, 0.0f},
      {-1.0e-40f, 0.0f, 0.0f},  // subnormal
      {huge, -kInf, kInf},
      {-huge, kInf, -kInf},
  };
  for (const Case& c : cases) {
    arma::Cube<float> volume(3, 4, 3);
    volume.fill(c.value);
    Hessian h = Prefilled();
    ComputeLocalHessianMatrix(volume, 1, 2, 1, h);
    const float d = c.diagonal, o = c.off_diagonal;
    const float expected[3][3] = {{d, o, o}, {o, d, o}, {o, o, d}};
    ExpectHessian(h, expected, "constant " + std::to_string(c.value));
  }
}

}  // namespace
