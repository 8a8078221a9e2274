// Proof that the eigenvalue routines return exactly what arma::eig_sym(values, vectors, H) returns under the
// reference LAPACK: bit for bit, status included, over families of matrices chosen to reach every branch of the
// LAPACK path. Each family states the branches it exists for, and the test fails when they are not reached.
//
// Environment: VASCULON_PROOF_SCALE multiplies the matrix counts (default 1; 0.01 under AddressSanitizer);
// the long run (EigenvalueProof.Long, over 500 million matrices) is the ctest test eigenvalue_proof_long,
// label "long", an executable of its own built from this source.
#include <gtest/gtest.h>
#include <omp.h>

#include <armadillo>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eigenvalue_lanes.hpp"
#include "internal.hpp"
#include "volume_hessians.hpp"

// Matrices flow from the generator table in Families() through RunFamily, which solves each one
// twice, with the traced routine and with Armadillo, and compares status and value bits. Prove
// runs the families in order, merges the per-thread tallies and checks both the mismatch counts
// and the branch counters. The parameterised tests send the same families through the batch
// kernels and compare three ways. Seeds belong to chunks of matrices, not threads, and the Hessian
// pools and family table are statics shared read-only by the workers. ssyevd is declared here so
// that its info code can be read directly.
extern "C" void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w,
                        float* work, const int* lwork, int* iwork, const int* liwork, int* info);

namespace vasculon {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Environment

std::string LoadedLibrary(const char* stem) {
  // Each line of the maps file ends with the path of the mapped file, so the text from the first
  // slash on is the path. The search for the stem starts at that slash, and the first mapping that
  // matches wins. The result is empty when nothing matches.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto pos = line.find('/');
    if (pos != std::string::npos && line.find(stem, pos) != std::string::npos) return line.substr(pos);
  }
  return "";
}

std::string RealPath(const std::string& path) {
  char buf[4096];
  // realpath resolves symbolic links, which matters because a library is usually reached through a
  // versioned link while the maps file shows the real target. If resolution fails the path comes
  // back unchanged, so the comparison then works on the plain text.
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The proof is only meaningful against Debian's reference LAPACK.
::testing::AssertionResult ReferenceLapackLoaded() {
  // Both statics are computed on the first call only, since the loaded library is taken as fixed
  // for the life of the process.
  static const std::string loaded = LoadedLibrary("liblapack");
  static const std::string expected = RealPath("/usr/lib/x86_64-linux-gnu/lapack/liblapack.so.3");
  if (!loaded.empty() && RealPath(loaded) == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "loaded liblapack is '" << loaded << "', expected " << expected
                                       << " (run with LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/lapack:"
                                          "/usr/lib/x86_64-linux-gnu/blas)";
}

double ProofScale() {
  // A set variable wins over both defaults. atof gives 0 for text that is not a number, and Prove
  // then still runs its fixed 1000 matrices per family.
  if (const char* s = std::getenv("VASCULON_PROOF_SCALE")) return std::atof(s);
#if defined(__SANITIZE_ADDRESS__)
  return 0.01;
#else
  return 1.0;
#endif
}


// ---------------------------------------------------------------------------------------------------------
// Deterministic generators

struct Rng {
  // The whole state is one 64-bit counter, so a seed fixes the stream completely. Unsigned
  // arithmetic wraps modulo 2^64, which both the seeding and the mixing steps rely on.
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint64_t Next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeping 24 bits matches the float significand, so the conversion is exact. The largest result
  // is (2^24 - 1) / 2^24, which stays below 1 instead of rounding up to it.
  float Uniform() { return static_cast<float>(Next() >> 40) * 0x1p-24f; }             // [0, 1)
  float Symmetric() { return 2.0f * Uniform() - 1.0f; }                                 // [-1, 1)
  // Both ends are included: Int(-4, 4) takes the remainder modulo 9, 0 to 8, and shifts it to -4
  // to 4. hi must not be below lo.
  int Int(int lo, int hi) { return lo + static_cast<int>(Next() % std::uint64_t(hi - lo + 1)); }
  float Normal() {
    // Adding 1 before scaling puts u1 in (0, 1], so the logarithm below is finite. This is the
    // Box-Muller transform with only the cosine half used, hence two draws for each normal value.
    const double u1 = (static_cast<double>(Next() >> 11) + 1.0) * 0x1p-53;
    const double u2 = static_cast<double>(Next() >> 11) * 0x1p-53;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
  }
  float Sign() { return (Next() & 1) ? -1.0f : 1.0f; }
};

// Symmetric matrix from its upper triangle (a11, a12, a22, a13, a23, a33), column-major.
void FromUpper(float h[9], float a11, float a12, float a22, float a13, float a23, float a33) {
  // Element (row, column) lives at h[3 * column + row], so the upper triangle occupies indices 0,
  // 3, 4, 6, 7 and 8. Other functions in this file repeat those indices and must change together
  // with this layout.
  h[0] = a11; h[3] = a12; h[6] = a13;
  h[1] = a12; h[4] = a22; h[7] = a23;
  h[2] = a13; h[5] = a23; h[8] = a33;
}

void Scale(float h[9], float f) {
  for (int i = 0; i < 9; ++i) h[i] *= f;
}

// Q diag(l) Q' in double, Q a random rotation, rounded to float.
void FromSpectrum(Rng& rng, float h[9], double l0, double l1, double l2) {
  // Four normal values, once normalised, form a uniformly distributed unit quaternion, from which
  // the rotation r is built. The 1e-300 prevents a division by zero and vanishes in rounding for
  // an ordinary norm.
  double q[4] = {rng.Normal(), rng.Normal(), rng.Normal(), rng.Normal()};
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) + 1e-300;
  for (double& v : q) v /= n;
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  const double l[3] = {l0, l1, l2};
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      a[i][j] = 0;
      for (int k = 0; k < 3; ++k) a[i][j] += r[i][k] * l[k] * r[j][k];
    }
  // Only the upper triangle is rounded, and FromUpper mirrors it, so the float matrix is exactly
  // symmetric. The rounding shifts the eigenvalues slightly, so l0, l1 and l2 are targets and not
  // exact results.
  FromUpper(h, float(a[0][0]), float(a[0][1]), float(a[1][1]), float(a[0][2]), float(a[1][2]), float(a[2][2]));
}

// Hessians of volumes as the filter sees them: smoothed uniform noise at sigma 1, 2 and 4, and the demo's
// tube volume at sigma 1 to 4, each with and without the sigma^2 normalisation.
struct HessianPool {
  std::vector<float> m;  // 9 floats per matrix
  std::size_t size() const { return m.size() / 9; }
};

const HessianPool& Hessians(bool tubes) {
  // Both pools are built together on the first call, whichever one is asked for. Initialisation of
  // a local static is thread-safe, and afterwards the pools are only read, so generators may use
  // them from any thread.
  static const HessianPool pools[2] = {[] {
    HessianPool p;
    const arma::Cube<float> noise = volume_hessians::NoiseVolume(40, 17);
    for (float sigma : {1.0f, 2.0f, 4.0f})
      for (bool normalise : {true, false}) volume_hessians::AppendHessians(noise, sigma, normalise, p.m);
    return p;
  }(), [] {
    HessianPool p;
    const arma::Cube<float> tubes = volume_hessians::TubeVolume(40, 31);
    for (float sigma : {1.0f, 1.5f, 2.5f, 4.0f})
      for (bool normalise : {true, false}) volume_hessians::AppendHessians(tubes, sigma, normalise, p.m);
    return p;
  }()};
  return pools[tubes ? 1 : 0];
}

using PathField = std::uint64_t EigenPathCounts::*;

// generate is a plain function pointer, so its lambdas cannot capture anything. It runs on several
// threads at once and must keep its mutable state in the Rng it is given. index counts through the
// whole family, so tests such as i % 2 select the same sub-case however the work is split.
struct Family {
  const char* name;
  double millions;  // matrices at scale 1
  void (*generate)(Rng& rng, std::uint64_t index, float h[9]);
  std::vector<PathField> must_reach;
};

float LogUniform(Rng& rng, float lo_exp10, float hi_exp10) {
  // The exponent is uniform, so each decade is equally likely: with bounds -30 and 30, a draw of
  // 0.25 gives a magnitude of 1e-15. The bounds must stay inside the float range to avoid zero or
  // infinity.
  return rng.Sign() * std::pow(10.0f, lo_exp10 + (hi_exp10 - lo_exp10) * rng.Uniform());
}

// An upper triangle whose largest magnitude is exactly `top`, the others below it by random factors.
void WithLargest(Rng& rng, float h[9], float top, float spread) {
  // Since Symmetric() lies in [-1, 1), no product exceeds top as long as spread is at most 1.
  // About half the entries are shrunk by spread, and then one random position is overwritten with
  // plus or minus top to make the maximum exact.
  float a[6];
  for (float& x : a) x = top * rng.Symmetric() * (rng.Uniform() < 0.5f ? spread : 1.0f);
  a[rng.Int(0, 5)] = rng.Sign() * top;
  FromUpper(h, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Steps through neighbouring floats, upwards for positive k and towards zero for negative k. The
// two directions are opposite only for positive x, which is what the callers pass.
float Ulps(float x, int k) {
  while (k > 0) x = std::nextafter(x, std::numeric_limits<float>::infinity()), --k;
  while (k < 0) x = std::nextafter(x, 0.0f), ++k;
  return x;
}

// Turns a counter name into a pointer to member, so a misspelt branch in the table fails to
// compile. It is undefined again right after the table.
#define P(field) &EigenPathCounts::field
const std::vector<Family>& Families() {
  using namespace eigen_constants;
  // The order matters, because Prove and the kernel test hand out seeds by position: inserting a
  // family changes the matrices of all later ones. The names matter too, since the kernel test
  // picks "uniform" and the "Hessians" families by string.
  static const std::vector<Family> families = {
      {"uniform", 4, [](Rng& r, std::uint64_t, float h[9]) {
         FromUpper(h, r.Symmetric(), r.Symmetric(), r.Symmetric(), r.Symmetric(), r.Symmetric(), r.Symmetric());
       }, {P(ql_blocks), P(qr_blocks), P(ql_sweeps), P(qr_sweeps), P(slaev2), P(slartg_plain), P(sort_swaps)}},
      {"normal", 3, [](Rng& r, std::uint64_t, float h[9]) {
         FromUpper(h, r.Normal(), r.Normal(), r.Normal(), r.Normal(), r.Normal(), r.Normal());
       }, {P(ql_sweeps), P(qr_sweeps), P(slaev2), P(sort_swaps)}},
      {"log-uniform 1e-30..1e30", 3, [](Rng& r, std::uint64_t, float h[9]) {
         // Entries of one matrix can differ by up to 60 decades, so some off-diagonals are
         // negligible beside their neighbours and the overall norm can fall on either side of the
         // scaling limits.
         FromUpper(h, LogUniform(r, -30, 30), LogUniform(r, -30, 30), LogUniform(r, -30, 30), LogUniform(r, -30, 30),
                   LogUniform(r, -30, 30), LogUniform(r, -30, 30));
       }, {P(syevd_scale_up), P(syevd_scale_down), P(split_relative), P(steqr_scale_up), P(slarfg_rescale),
           P(nrm2_small), P(slartg_scaled), P(ql_sweeps), P(qr_sweeps)}},
      {"integers -4..4", 2, [](Rng& r, std::uint64_t, float h[9]) {
         // With only nine possible values, exact zeros, equal diagonals and diagonals that cancel
         // are frequent, which continuous random entries almost never produce.
         FromUpper(h, float(r.Int(-4, 4)), float(r.Int(-4, 4)), float(r.Int(-4, 4)), float(r.Int(-4, 4)),
                   float(r.Int(-4, 4)), float(r.Int(-4, 4)));
       }, {P(split_zero), P(reflector_skipped), P(slaev2_sum_zero), P(slaev2_diff_equal), P(slartg_f_zero),
           P(saxpy_skipped), P(sort_swaps)}},
      {"zero off-diagonals, signed", 1, [](Rng& r, std::uint64_t, float h[9]) {
         // One diagonal entry in five is a zero of random sign. The comparison is bitwise, so the
         // sign of a zero eigenvalue has to match as well.
         const float d1 = r.Uniform() < 0.2f ? r.Sign() * 0.0f : r.Symmetric();
         const float d2 = r.Uniform() < 0.2f ? r.Sign() * 0.0f : r.Symmetric();
         const float d3 = r.Uniform() < 0.2f ? r.Sign() * 0.0f : r.Symmetric();
         FromUpper(h, d1, r.Sign() * 0.0f, d2, r.Sign() * 0.0f, r.Sign() * 0.0f, d3);
       }, {P(split_zero), P(reflector_skipped), P(sort_swaps)}},
      {"repeated diagonal", 2, [](Rng& r, std::uint64_t i, float h[9]) {
         const float d = r.Symmetric();
         // The diagonal cycles with i: i = 0 gives (d, -d, -d), i = 3 gives (d, d, -d), and an i
         // that is not a multiple of 3 gives (d, d, d).
         const float o = (i % 3 == 0) ? -d : d;
         FromUpper(h, d, r.Symmetric(), (i % 2) ? d : o, r.Symmetric(), r.Symmetric(), o);
       }, {P(ql_sweeps), P(qr_sweeps), P(slaev2)}},
      {"nearly diagonal", 2, [](Rng& r, std::uint64_t, float h[9]) {
         // eps runs from 1e-3 down to 1e-9, below the float rounding unit of about 6e-8, so
         // off-diagonals range from significant to negligible.
         const float eps = std::pow(10.0f, -3.0f - 6.0f * r.Uniform());
         FromUpper(h, r.Symmetric(), eps * r.Symmetric(), r.Symmetric(), eps * r.Symmetric(), eps * r.Symmetric(),
                   r.Symmetric());
       }, {P(split_relative), P(ql_sweeps), P(qr_sweeps), P(slaev2)}},
      {"rank 1 and 2 plus noise", 3, [](Rng& r, std::uint64_t i, float h[9]) {
         // The noise level runs from 0.1 down to 1e-8. Odd indices leave one dominant eigenvalue,
         // even indices leave two.
         const double noise = std::pow(10.0, -1.0 - 7.0 * r.Uniform());
         if (i % 2)
           FromSpectrum(r, h, r.Normal(), noise * r.Normal(), noise * r.Normal());
         else
           FromSpectrum(r, h, r.Normal(), r.Normal(), noise * r.Normal());
       }, {P(ql_sweeps), P(qr_sweeps), P(slaev2), P(sort_swaps)}},
      {"near-equal eigenvalues", 3, [](Rng& r, std::uint64_t i, float h[9]) {
         // The relative gap runs from 1e-2 to 1e-10. Gaps much under 1e-7 disappear when the
         // matrix is rounded to float. Odd indices give a close pair and a free third value, even
         // indices a cluster of three.
         const double l = r.Normal(), d = std::pow(10.0, -2.0 - 8.0 * r.Uniform()) * l;
         if (i % 2)
           FromSpectrum(r, h, l, l + d, r.Normal());
         else
           FromSpectrum(r, h, l, l + d, l - d);
       }, {P(ql_sweeps), P(qr_sweeps), P(slaev2), P(split_relative)}},
      {"uniform scaled by 2^k, k in -140..125", 4, [](Rng& r, std::uint64_t, float h[9]) {
         FromUpper(h, r.Symmetric(), r.Symmetric(), r.Symmetric(), r.Symmetric(), r.Symmetric(), r.Symmetric());
         // At k = 125 entries stay below 2^126, so nothing overflows. At k = -140 they are all
         // under the smallest normal float, 2^-126, and lose bits as subnormals. Mirrored entries
         // round alike, so symmetry survives.
         const int k = r.Int(-140, 125);
         for (int i = 0; i < 9; ++i) h[i] = std::ldexp(h[i], k);
       }, {P(syevd_scale_up), P(syevd_scale_down), P(steqr_scale_up), P(ql_sweeps), P(qr_sweeps)}},
      {"already tridiagonal", 2, [](Rng& r, std::uint64_t i, float h[9]) {
         // a13 is zero in every matrix here, so no reflection is needed to reach tridiagonal form.
         // Every seventh matrix also has a zero a12, which splits it at once.
         const float e1 = (i % 7 == 0) ? 0.0f : r.Symmetric();
         FromUpper(h, r.Symmetric(), e1, r.Symmetric(), r.Sign() * 0.0f, r.Symmetric(), r.Symmetric());
       }, {P(reflector_skipped), P(ql_sweeps), P(qr_sweeps), P(split_zero), P(slaev2)}},
      {"Hessians of smoothed noise", 3, [](Rng& r, std::uint64_t i, float h[9]) {
         // Each Hessian as it is, then scaled by 2^-12..2^5 (small norms take ssteqr's scaling).
         const HessianPool& p = Hessians(false);
         // Indices 2k and 2k + 1 share a Hessian: 10 and 11 both take number 5, first unscaled and
         // then scaled. The modulo starts the pool again when the count exceeds it.
         std::memcpy(h, &p.m[9 * ((i / 2) % p.size())], 9 * sizeof(float));
         if (i % 2 == 1) Scale(h, std::ldexp(1.0f + r.Uniform(), r.Int(-12, 4)));
       }, {P(ql_sweeps), P(qr_sweeps), P(slaev2), P(steqr_scale_up), P(sort_swaps)}},
      {"Hessians of smoothed noisy tubes", 3, [](Rng& r, std::uint64_t i, float h[9]) {
         // Each Hessian as it is, then scaled by 2^-12..2^5 (small norms take ssteqr's scaling).
         const HessianPool& p = Hessians(true);
         std::memcpy(h, &p.m[9 * ((i / 2) % p.size())], 9 * sizeof(float));
         if (i % 2 == 1) Scale(h, std::ldexp(1.0f + r.Uniform(), r.Int(-12, 4)));
       }, {P(ql_sweeps), P(qr_sweeps), P(slaev2), P(steqr_scale_up), P(sort_swaps)}},
      {"subnormal entries", 1, [](Rng& r, std::uint64_t i, float h[9]) {
         const float tiny = std::numeric_limits<float>::denorm_min();
         // denorm_min is 2^-149, so the multiples reach 2^23 * 2^-149 = 2^-126, the smallest
         // normal float. Integers up to 2^23 convert to float exactly, so each product is exact
         // too.
         auto sub = [&] { return tiny * float(r.Int(-(1 << 23), 1 << 23)); };
         FromUpper(h, sub(), sub(), sub(), sub(), sub(), sub());
         if (i % 4 == 0) h[6] = h[2] = tiny * float(r.Int(-50, 50));  // a13 far below the rest
       }, {P(syevd_scale_up), P(ql_sweeps), P(qr_sweeps), P(nrm2_small)}},
      {"near FLT_MAX", 1, [](Rng& r, std::uint64_t, float h[9]) {
         const float big = std::numeric_limits<float>::max();
         // Each product stays finite because the factor is at most 1 in magnitude, yet squaring
         // such an entry would overflow, so the solver has to scale down first.
         FromUpper(h, big * r.Symmetric(), big * r.Symmetric(), big * r.Symmetric(), big * r.Symmetric(),
                   big * r.Symmetric(), big * r.Symmetric());
       }, {P(syevd_scale_down), P(ql_sweeps), P(qr_sweeps)}},
      {"largest entry within 3 ulp of rmin or rmax", 1, [](Rng& r, std::uint64_t i, float h[9]) {
         const float edge = (i % 2) ? kRmin : kRmax;
         // Stepping up to 3 floats to either side, and including the edge itself, tests whether
         // the comparison with the limit is strict or not.
         WithLargest(r, h, Ulps(edge, r.Int(-3, 3)), 1e-3f);
       }, {P(syevd_scale_up), P(syevd_scale_down), P(steqr_scale_up), P(ql_sweeps), P(qr_sweeps)}},
      {"norm at ssteqr's scaling threshold", 1, [](Rng& r, std::uint64_t i, float h[9]) {
         // Tridiagonal input: T is the matrix itself, so its norm is the largest entry.
         float a[5];
         for (float& x : a) x = r.Symmetric();
         const float top = Ulps(kSsfMin, r.Int(-3, 3));
         float m = 0;
         for (float x : a) m = std::fmax(m, std::fabs(x));
         // Dividing by the maximum first brings the entries to at most 1, so none exceeds top
         // after the multiplication. The next line then sets one entry to exactly plus or minus
         // top, free of rounding from the division.
         for (float& x : a) x = x / m * top;
         a[r.Int(0, 4)] = r.Sign() * top;
         FromUpper(h, a[0], a[1], a[2], (i % 2) ? 0.0f : -0.0f, a[3], a[4]);
       }, {P(steqr_scale_up), P(ql_sweeps), P(qr_sweeps), P(reflector_skipped)}},
      {"slarfg rescale: tiny last column", 2, [](Rng& r, std::uint64_t, float h[9]) {
         // t runs from 1e-31 down to about 1e-45, from normal floats through the subnormals to the
         // edge of zero, while the rest of the matrix stays near 1.
         const float t = std::pow(10.0f, -31.0f - 14.0f * r.Uniform());
         FromUpper(h, r.Symmetric(), r.Symmetric(), r.Symmetric(), t * r.Symmetric(), t * r.Symmetric(), r.Symmetric());
       }, {P(slarfg_rescale), P(nrm2_small), P(slaev2), P(split_relative)}},
      {"graded", 2, [](Rng& r, std::uint64_t, float h[9]) {
         // Each off-diagonal is about the geometric mean of its two diagonals. For g = 1e-4 the
         // diagonal scales are 1, 1e-4 and 1e-8, with a12 near 1e-2, a13 near 1e-4 and a23 near
         // 1e-6.
         const float g = std::pow(10.0f, -4.0f - 12.0f * r.Uniform());
         const float d[3] = {r.Symmetric(), g * r.Symmetric(), g * g * r.Symmetric()};
         FromUpper(h, d[0], std::sqrt(g) * r.Symmetric(), d[1], g * r.Symmetric(), g * std::sqrt(g) * r.Symmetric(),
                   d[2]);
       }, {P(ql_sweeps), P(qr_sweeps), P(slartg_scaled), P(slartg_f_zero)}},
      {"exact multiple eigenvalues", 1, [](Rng& r, std::uint64_t i, float h[9]) {
         // Multiples of 1/8 up to 8 add and subtract exactly in float, so the multiplicities are
         // true of the stored matrix. For a = 1 and b = 0.5 the cases give (0.5, 0.5, 2), (1, 1,
         // 1), (1, 1, 2.5) and (0.5, 0.5, 1.5).
         const float a = float(r.Int(-64, 64)) / 8.0f, b = float(r.Int(-64, 64)) / 8.0f;
         switch (i % 4) {
           case 0: FromUpper(h, a, b, a, b, b, a); break;                       // a - b twice, a + 2b
           case 1: FromUpper(h, a, 0.0f, a, 0.0f, 0.0f, a); break;              // a I
           case 2: FromUpper(h, a + b, b, a + b, -b, -b, a + b); break;         // rank-1 update of a I
           default: FromUpper(h, a, b, a, 0.0f, 0.0f, a - b); break;            // a + b, a - b twice
         }
       }, {P(split_zero), P(slaev2), P(ql_sweeps), P(sort_swaps)}},
  };
  return families;
}
#undef P

// The order must follow the declaration order of the counters in EigenPathCounts. The assertion
// below compares only the number of names, so two swapped names would still compile and mislabel
// the table.
const char* kPathNames[] = {"matrices", "not_finite", "syevd_up", "syevd_down", "refl_skip", "larfg_resc",
                            "nrm2_small", "nrm2_big", "saxpy_skip", "split_zero", "split_rel", "steqr_up",
                            "steqr_down", "ql_blocks", "qr_blocks", "ql_sweeps", "qr_sweeps", "slaev2",
                            "laev2_sm0", "laev2_eq", "lartg_g0", "lartg_f0", "lartg_plain", "lartg_scaled",
                            "sort_swaps", "iter_limit"};
// This division and the memcpy in PathValue need EigenPathCounts to consist of 64-bit counters and
// nothing else.
constexpr int kPathCount = sizeof(EigenPathCounts) / sizeof(std::uint64_t);
static_assert(kPathCount == sizeof(kPathNames) / sizeof(kPathNames[0]), "a path without a name");

std::uint64_t PathValue(const EigenPathCounts& c, int i) {
  std::uint64_t v[kPathCount];
  std::memcpy(v, &c, sizeof v);
  return v[i];
}

const char* PathName(PathField f) {
  // The chosen counter is set to 1 and the probe is scanned for the non-zero slot, which turns a
  // pointer to member into an index. This needs all counters to start at zero.
  EigenPathCounts probe;
  probe.*f = 1;
  for (int i = 0; i < kPathCount; ++i)
    if (PathValue(probe, i)) return kPathNames[i];
  return "?";
}

// ---------------------------------------------------------------------------------------------------------
// Comparison against eig_sym

bool SameBits(const float* a, const float* b, int n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// values carries meaning only when ok is true.
struct Reference {
  bool ok;
  float values[3];
};

Reference EigSym(const float h[9]) {
  arma::Mat<float>::fixed<3, 3> H;
  std::memcpy(H.memptr(), h, 9 * sizeof(float));
  arma::Col<float>::fixed<3> values;
  arma::Mat<float>::fixed<3, 3> vectors;
  Reference r;
  // The vectors are discarded, but asking for them selects the algorithm: LAPACK finds eigenvalues
  // alone by a different iteration, whose last bits can differ.
  r.ok = arma::eig_sym(values, vectors, H);
  std::memcpy(r.values, values.memptr(), sizeof r.values);
  return r;
}

// ssyevd itself, for finite matrices the routine declines: it must report failure (info > 0).
int SsyevdInfo(const float h[9]) {
  float a[9], w[3], work[64];
  int iwork[32], info = 0;
  // For n = 3 with vectors, ssyevd needs at least 1 + 6n + 2n^2 = 37 floats and 3 + 5n = 18
  // integers of workspace, so 64 and 32 are enough.
  const int n = 3, lwork = 64, liwork = 32;
  // ssyevd overwrites its input matrix, so it works on a copy and the caller's h stays usable for
  // the report.
  std::memcpy(a, h, sizeof a);
  ssyevd_("V", "U", &n, a, &n, w, work, &lwork, iwork, &liwork, &info);
  return info;
}

std::string Describe(const float h[9]) {
  char buf[256];
  // Hexadecimal floats are exact, so a failing matrix can be rebuilt bit for bit. The order is
  // that of FromUpper's arguments.
  std::snprintf(buf, sizeof buf, "upper triangle {%a, %a, %a, %a, %a, %a}", h[0], h[3], h[4], h[6], h[7], h[8]);
  return buf;
}

std::string Values(const float v[3]) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{%a, %a, %a}", v[0], v[1], v[2]);
  return buf;
}

struct FamilyResult {
  std::uint64_t matrices = 0, mismatches = 0, fallbacks = 0;
  EigenPathCounts paths;
  std::vector<std::string> examples;
};

// The unit of both scheduling and seeding, so another value here also changes which matrices are
// generated.
constexpr std::uint64_t kChunk = 1 << 14;

FamilyResult RunFamily(const Family& f, std::uint64_t count, std::uint64_t seed) {
  FamilyResult total;
  // Rounds up so that a partial chunk is kept: 20000 matrices make two chunks, and the second
  // stops at index 20000 after 3616 matrices.
  const std::uint64_t chunks = (count + kChunk - 1) / kChunk;
#pragma omp parallel
  {
    // Declared inside the parallel region, so each thread counts on its own without locking until
    // the merge at the end.
    FamilyResult local;
#pragma omp for schedule(dynamic, 1)
    for (std::uint64_t c = 0; c < chunks; ++c) {
      // Each chunk starts its own stream, so the matrices do not depend on the thread count or on
      // which thread takes a chunk. Streams of different families stay apart while a family has
      // fewer than 1000003 chunks.
      Rng rng(seed * 1000003u + c);
      const std::uint64_t end = std::min(count, (c + 1) * kChunk);
      for (std::uint64_t i = c * kChunk; i < end; ++i) {
        float h[9], mine[3] = {0, 0, 0};
        f.generate(rng, i, h);
        const bool ok = SymmetricEigenvalues3Traced(h, mine, &local.paths);
        const Reference ref = EigSym(h);
        ++local.matrices;
        // The status must agree, and the values are compared only when both sides succeeded. The
        // test is on bits, so +0 against -0 counts as a mismatch.
        bool bad = ok != ref.ok || (ok && !SameBits(mine, ref.values, 3));
        if (!ok) {
          ++local.fallbacks;
          // A finite matrix may only be declined when ssyevd itself fails on it.
          bool finite = true;
          for (int k : {0, 3, 4, 6, 7, 8}) finite &= std::isfinite(h[k]);
          // This is stricter than agreeing with eig_sym: a declined finite matrix is a mismatch
          // even when eig_sym fails too, unless ssyevd reports a positive info.
          if (finite && SsyevdInfo(h) <= 0) bad = true;
        }
        if (bad) {
          ++local.mismatches;
          // Examples are capped at three per thread here and five in the merged result, while the
          // mismatch count stays complete.
          if (local.examples.size() < 3)
            local.examples.push_back(Describe(h) + ": routine " + (ok ? Values(mine) : "declined") + ", eig_sym " +
                                     (ref.ok ? Values(ref.values) : "failed"));
        }
      }
    }
#pragma omp critical
    {
      total.matrices += local.matrices;
      total.mismatches += local.mismatches;
      total.fallbacks += local.fallbacks;
      total.paths += local.paths;
      for (auto& e : local.examples)
        if (total.examples.size() < 5) total.examples.push_back(e);
    }
  }
  return total;
}

void PrintPathTable(const std::vector<std::pair<std::string, FamilyResult>>& rows) {
  std::printf("%-44s %11s %8s %8s", "family", "matrices", "mismatch", "fallback");
  // Starts at 2 because the first two counters, matrices and not_finite, are left out of the
  // branch columns.
  for (int i = 2; i < kPathCount; ++i) std::printf(" %12s", kPathNames[i]);
  std::printf("\n");
  for (const auto& [name, r] : rows) {
    std::printf("%-44s %11llu %8llu %8llu", name.c_str(), (unsigned long long)r.matrices,
                (unsigned long long)r.mismatches, (unsigned long long)r.fallbacks);
    for (int i = 2; i < kPathCount; ++i) std::printf(" %12llu", (unsigned long long)PathValue(r.paths, i));
    std::printf("\n");
  }
  std::fflush(stdout);
}

void Prove(double scale, std::uint64_t seed_base) {
  // A fatal assertion returns only from this function, and it requires a void return type.
  ASSERT_TRUE(ReferenceLapackLoaded());
  std::printf("liblapack: %s\nlibblas:   %s\nthreads:   %d, scale %g\n", LoadedLibrary("liblapack").c_str(),
              LoadedLibrary("libblas").c_str(), omp_get_max_threads(), scale);
  // Builds the pools before the clock starts and before any worker threads need them, so the time
  // reported covers the comparisons alone.
  Hessians(false), Hessians(true);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, FamilyResult>> rows;
  FamilyResult all;
  std::uint64_t seed = seed_base;
  for (const Family& f : Families()) {
    // The extra 1000 keeps a family non-empty at any small scale. The twenty families sum to 44
    // million matrices at scale 1, so scale 12 gives 528 million.
    const auto count = static_cast<std::uint64_t>(f.millions * 1e6 * scale) + 1000;
    // Families take consecutive seeds after seed_base. The bases 0, 500 and 1000 used in this file
    // lie far enough apart that no two runs share a stream.
    FamilyResult r = RunFamily(f, count, ++seed);
    all.matrices += r.matrices;
    all.mismatches += r.mismatches;
    all.fallbacks += r.fallbacks;
    all.paths += r.paths;
    EXPECT_EQ(r.mismatches, 0u) << f.name << ", e.g. " << (r.examples.empty() ? "" : r.examples[0]);
    for (const auto& e : r.examples) std::printf("MISMATCH %s: %s\n", f.name, e.c_str());
    // A zero counter fails the test even without mismatches. A branch listed in must_reach
    // therefore has to be common enough to appear at reduced scales too.
    for (PathField p : f.must_reach) EXPECT_GT(r.paths.*p, 0u) << f.name << " never reached " << PathName(p);
    rows.emplace_back(f.name, r);
  }
  rows.emplace_back("all", all);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintPathTable(rows);
  std::printf("total %llu matrices, %llu mismatches, %llu declined, %.1f s\n", (unsigned long long)all.matrices,
              (unsigned long long)all.mismatches, (unsigned long long)all.fallbacks, seconds);
}

// ---------------------------------------------------------------------------------------------------------

TEST(EigenvalueProof, ReferenceLapackIsLoaded) {
  std::printf("liblapack: %s\nlibblas:   %s\n", LoadedLibrary("liblapack").c_str(), LoadedLibrary("libblas").c_str());
  EXPECT_TRUE(ReferenceLapackLoaded());
}

TEST(EigenvalueProof, MachineConstantsMatchTheirDerivation) {
  using namespace eigen_constants;
  // epsilon() is the spacing 2^-23, and half of it is LAPACK's relative machine precision 2^-24.
  // That makes smlnum 2^-126 / 2^-23 = 2^-103.
  const float safmin = std::numeric_limits<float>::min(), eps = std::numeric_limits<float>::epsilon() * 0.5f;
  const float smlnum = safmin / (2 * eps);
  // The checks use exact equality, because a limit that is off by one float could send a matrix
  // near it down another branch. kSsfMin, for example, comes to 2^-63 / 2^-48 = 2^-15.
  EXPECT_EQ(kRmin, std::sqrt(smlnum));
  EXPECT_EQ(kRmax, std::sqrt(1.0f / smlnum));
  EXPECT_EQ(kSsfMax, std::sqrt(1.0f / safmin) / 3.0f);
  EXPECT_EQ(kSsfMin, std::sqrt(safmin) / (eps * eps));
  EXPECT_EQ(kRtMax, std::sqrt(kSafeMax / 2.0f));
  EXPECT_EQ(kRtMin, std::sqrt(safmin));
  EXPECT_EQ(kSqrt2, std::sqrt(2.0f));
  EXPECT_EQ(kLarfgSafeMin, safmin / eps);
}

TEST(EigenvalueProof, FamiliesMatchEigSymBitForBit) { Prove(ProofScale(), 0); }

#if defined(VASCULON_PROOF_LONG_RUN)
// Only in the executable of the ctest test eigenvalue_proof_long (label
// "long"), built from this source.
TEST(EigenvalueProof, Long) { Prove(12.0 * ProofScale(), 1000); }
#endif

// Non-finite upper triangles are declined, as eig_sym refuses them; a non-finite lower triangle is not read.
TEST(EigenvalueProof, NonFiniteInput) {
  ASSERT_TRUE(ReferenceLapackLoaded());
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::stringstream sink;  // eig_sym warns on each refusal
  // The loop below uses only non-fatal checks, so control reaches the line that restores the
  // buffer. A fatal one would return early and leave cerr pointing at the destroyed sink.
  std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
  Rng rng(5);
  for (int i = 0; i < 3000; ++i) {
    float h[9];
    FromUpper(h, rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric());
    const float bad[3] = {inf, -inf, nan};
    const int upper[6] = {0, 3, 4, 6, 7, 8}, lower[3] = {1, 2, 5};
    // Parity picks the triangle and i % 3 picks the value, so over six iterations each of the
    // three bad values lands once in each triangle.
    const bool in_upper = i % 2 == 0;
    if (in_upper)
      h[upper[rng.Int(0, 5)]] = bad[i % 3];
    else
      h[lower[rng.Int(0, 2)]] = bad[i % 3];
    float mine[3];
    const bool ok = SymmetricEigenvalues3(h, mine);
    const Reference ref = EigSym(h);
    // The first check fixes the expected answer itself, and the second fixes agreement with
    // eig_sym. Without the first, both sides could be wrong in the same way.
    EXPECT_EQ(ok, !in_upper) << Describe(h);
    EXPECT_EQ(ok, ref.ok) << Describe(h);
    if (ok && ref.ok) {
      EXPECT_TRUE(SameBits(mine, ref.values, 3)) << Describe(h);
    }
  }
  std::cerr.rdbuf(saved);
}

// Only the upper triangle is read: arbitrary lower triangles change nothing.
TEST(EigenvalueProof, LowerTriangleIgnored) {
  Rng rng(9);
  for (int i = 0; i < 100000; ++i) {
    float h[9], g[9], a[3], b[3];
    FromUpper(h, rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric());
    std::memcpy(g, h, sizeof g);
    // Indices 1, 2 and 5 are the strict lower triangle. They get a huge value, an unrelated one
    // and a NaN, so a single read of any of them is likely to show in the result.
    g[1] = rng.Normal() * 1e30f, g[2] = rng.Normal(), g[5] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_EQ(SymmetricEigenvalues3(h, a), SymmetricEigenvalues3(g, b));
    ASSERT_TRUE(SameBits(a, b, 3)) << Describe(h);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Vector kernels

const char* KernelName(EigenKernel k) {
  switch (k) {
    case EigenKernel::kAuto: return "auto";
    case EigenKernel::kScalar: return "scalar";
    case EigenKernel::kSse2: return "sse2";
    case EigenKernel::kAvx2: return "avx2";
    case EigenKernel::kLapack: return "lapack";
  }
  return "?";
}

class EigenKernels : public ::testing::TestWithParam<EigenKernel> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so AVX2 instructions are not executed on
    // a CPU that lacks them.
    if (!EigenKernelAvailable(GetParam())) GTEST_SKIP() << "this CPU has no AVX2; the AVX2 kernel is not tested";
  }
};

// Every kernel gives the scalar routine's and eig_sym's bits on the proof families, in batches whose sizes are
// not multiples of the lane count.
TEST_P(EigenKernels, MatchScalarAndEigSymOnFamilies) {
  ASSERT_TRUE(ReferenceLapackLoaded());
  const EigenKernel kernel = GetParam();
  std::printf("kernel %s (auto selects %s)\n", KernelName(kernel), KernelName(EigenKernelSelected()));
  std::uint64_t seed = 500;
  for (const Family& f : Families()) {
    // One eighth of the main proof's count, since each matrix is solved three times here. At scale
    // 1 the uniform family gets 501000 matrices in 31 chunks.
    const auto count = static_cast<std::uint64_t>(f.millions * 1e6 * ProofScale() / 8) + 1000;
    const std::uint64_t chunks = (count + kChunk - 1) / kChunk;
    std::uint64_t mismatches = 0, declined = 0, in_scalar = 0;
    std::string example;
    ++seed;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : mismatches, declined, in_scalar)
    for (std::uint64_t c = 0; c < chunks; ++c) {
      Rng rng(seed * 1000003u + c);
      const std::uint64_t begin = c * kChunk, n = std::min(count, begin + kChunk) - begin;
      std::vector<float> m(9 * n);
      for (std::uint64_t i = 0; i < n; ++i) f.generate(rng, begin + i, &m[9 * i]);
      std::vector<float> values(3 * n, -1.0f);
      // A plain bool array, because the kernels take a bool pointer and vector<bool> packs its
      // elements into bits that have no address.
      std::unique_ptr<bool[]> ok(new bool[n]);
      // Uneven pieces: 1, 2, ..., 13 matrices, then the rest.
      std::size_t done = 0;
      for (std::size_t piece = 1; done < n; ++piece) {
        // The first thirteen pieces cover 91 matrices, so a full chunk ends with one piece of
        // 16293. The minimum keeps a short last chunk in range. Later pieces also start at odd
        // offsets, so the kernels meet input without vector alignment.
        const std::size_t len = piece <= 13 ? std::min<std::size_t>(piece, n - done) : n - done;
        auto* out = reinterpret_cast<float(*)[3]>(&values[3 * done]);
        // The two vector kernels are called directly because they return how many matrices the
        // scalar routine had to finish. For the other kernels in_scalar stays 0.
        if (kernel == EigenKernel::kSse2)
          in_scalar += eigen_detail::BatchSse2(&m[9 * done], len, out, &ok[done]);
        else if (kernel == EigenKernel::kAvx2)
          in_scalar += eigen_detail::BatchAvx2(&m[9 * done], len, out, &ok[done]);
        else
          SymmetricEigenvaluesBatch(&m[9 * done], len, out, &ok[done], kernel);
        done += len;
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        float scalar[3];
        const bool sok = SymmetricEigenvalues3(&m[9 * i], scalar);
        const Reference ref = EigSym(&m[9 * i]);
        declined += !ok[i];
        // The kernel is compared with the scalar routine, and the scalar routine with eig_sym, so
        // a pass means that all three agree.
        const bool bad = ok[i] != sok || ok[i] != ref.ok ||
                         (ok[i] && (!SameBits(&values[3 * i], scalar, 3) || !SameBits(scalar, ref.values, 3)));
        if (bad) {
          ++mismatches;
#pragma omp critical
          // The emptiness test sits inside the critical section, so one thread stores the example
          // and the others leave it alone. Which mismatch is kept depends on scheduling.
          if (example.empty())
            example = Describe(&m[9 * i]) + ": kernel " + (ok[i] ? Values(&values[3 * i]) : "declined") +
                      ", scalar " + (sok ? Values(scalar) : "declined");
        }
      }
    }
    EXPECT_EQ(mismatches, 0u) << KernelName(kernel) << ", " << f.name << ": " << example;
    std::printf("  %-44s %9llu matrices, %llu declined, %llu mismatches, %llu finished by the scalar routine\n",
                f.name, (unsigned long long)count, (unsigned long long)declined, (unsigned long long)mismatches,
                (unsigned long long)in_scalar);
    // The vector path must carry the ordinary cases, or this comparison proves little about it.
    const bool vector_kernel = kernel == EigenKernel::kSse2 || kernel == EigenKernel::kAvx2;
    const std::string name = f.name;
    // Selects families by name, the second test being a prefix match. Renaming one of them would
    // silently drop this check.
    if (vector_kernel && (name == "uniform" || name.rfind("Hessians", 0) == 0)) {
      // Fewer than one matrix in a hundred may leave the vector path, which for 501000 uniform
      // matrices means fewer than 5010.
      EXPECT_LT(in_scalar, count / 100) << f.name << ": too many lanes left the vector path";
    }
  }
}

// Batch bookkeeping: every size from 0 to 40, outputs written exactly for the n matrices given, and lanes that
// leave the vector path (here non-finite and ssyevd-scaled matrices mixed among ordinary ones) finished correctly.
TEST_P(EigenKernels, AllBatchSizesAndMixedLanes) {
  const EigenKernel kernel = GetParam();
  Rng rng(77);
  for (std::size_t n = 0; n <= 40; ++n) {
    // The spare matrix keeps the buffer non-empty when n is 0.
    std::vector<float> m(9 * n + 9);
    for (std::size_t i = 0; i < n; ++i) {
      float* h = &m[9 * i];
      FromUpper(h, rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric(), rng.Symmetric());
      // Three of the six outcomes change the matrix and the other three leave it ordinary, so
      // vector and scalar lanes mix within a batch.
      switch (rng.Int(0, 5)) {
        case 0: h[6] = std::numeric_limits<float>::infinity(); break;   // declined
        // Entries of at most 1e-20 lie far below kRmin, which is 2^-51.5 or about 3e-16.
        case 1: Scale(h, 1e-20f); break;                                 // ssyevd scales up
        case 2: h[3] = h[1] = 0.0f, h[6] = h[2] = -0.0f; break;          // split
        default: break;
      }
    }
    // The three extra floats and the extra flag set below are guards behind the batch. They must
    // keep 7 and true, also for n = 0, where nothing may be written.
    std::vector<float> values(3 * n + 3, 7.0f);
    std::unique_ptr<bool[]> ok(new bool[n + 1]);
    ok[n] = true;
    SymmetricEigenvaluesBatch(m.data(), n, reinterpret_cast<float(*)[3]>(values.data()), ok.get(), kernel);
    for (std::size_t i = 0; i < n; ++i) {
      float scalar[3];
      const bool sok = SymmetricEigenvalues3(&m[9 * i], scalar);
      ASSERT_EQ(ok[i], sok) << "n " << n << " matrix " << i;
      // Values are compared only for accepted matrices; for a declined one just the flag is
      // checked.
      if (sok) {
        ASSERT_TRUE(SameBits(&values[3 * i], scalar, 3)) << "n " << n << " matrix " << i;
      }
    }
    for (int k = 0; k < 3; ++k) ASSERT_EQ(values[3 * n + k], 7.0f) << "wrote past the batch, n " << n;
    ASSERT_TRUE(ok[n]) << "wrote past the batch, n " << n;
  }
}

// KernelName supplies the suffix of each test's name, and GoogleTest requires these to be unique
// and free of punctuation. A new kernel therefore needs its own case there before it is listed
// here, or it would be named "?".
INSTANTIATE_TEST_SUITE_P(, EigenKernels,
                         ::testing::Values(EigenKernel::kScalar, EigenKernel::kSse2, EigenKernel::kAvx2,
                                           EigenKernel::kAuto),
                         [](const ::testing::TestParamInfo<EigenKernel>& i) { return KernelName(i.param); });

}  // namespace
}  // namespace vasculon
