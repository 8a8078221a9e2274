// The shortcut past the eigen-decomposition gives exactly the full path's
// bits: on millions of Hessians from smoothed noise, from the synthetic tube
// volume at every scale of the demo, and from adversarial constructions, and
// on the whole filter's output. The adversarial Hessians also measure how far
// the shortcut's margin lies above the first margin that would give a wrong
// bit, and the volume Hessians how much of the +0 responses the shortcut
// carries.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../examples/synthetic_volume.hpp"
#include "internal.hpp"
#include "float_bits.hpp"

namespace {

using Hessian = arma::Mat<float>::fixed<3, 3>;
using vasculon::VoxelPath;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Instrumented builds run about a twentieth of the work.
constexpr int kCountDivisor = kSanitized ? 20 : 1;

const vasculon::FrangiCoefficients kCoefficients{-2.0f, -2.0f, -2.0f};  // alpha = beta = c = 0.5

std::string Describe(Hessian const& h, bool bright, float fast, float full) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s: H = [%a %a %a; . %a %a; . . %a], fast %a (0x%08x), full %a (0x%08x)",
                bright ? "bright" : "dark", h(0, 0), h(0, 1), h(0, 2), h(1, 1), h(1, 2), h(2, 2),
                fast, Bits(fast), full, Bits(full));
  return text;
}

// The margin, in units of ||H||_F, below which the shortcut would be taken
// for this Hessian: (e1 + e2) / (2 ||H||_F) for bright vessels and
// -(e0 + e1) / (2 ||H||_F) for dark ones, from eigenvalues in double (errors
// of order 1e-16 ||H||). The shortcut is certain exactly when its margin is
// below this value. Matrices that are not finite, or whose norm lies outside
// the window the shortcut is confined to, give -infinity.
double MarginBelowWhichShortcutIsTaken(Hessian const& h, bool bright) {
  const arma::Mat<double>::fixed<3, 3> a = arma::conv_to<arma::Mat<double>>::from(h);
  const double norm = arma::norm(a, "fro");
  if (!(norm >= 1e-30 && norm <= 1e30)) return -std::numeric_limits<double>::infinity();
  arma::Col<double>::fixed<3> e;
  if (!arma::eig_sym(e, a)) return -std::numeric_limits<double>::infinity();
  return (bright ? e[1] + e[2] : -(e[0] + e[1])) / (2.0 * norm);
}

// Counts of one run over many Hessians; each thread keeps its own and they
// are summed at the end.
struct Tally {
  std::int64_t hessians = 0;
  std::int64_t mismatches = 0;
  std::int64_t shortcut[2] = {0, 0};   // [dark, bright]
  std::int64_t full_zero[2] = {0, 0};  // full path gave +0
  // The largest margin at which some Hessian whose full path is not +0
  // would take the shortcut: any smaller margin agrees on all of them.
  double first_wrong_margin = -std::numeric_limits<double>::infinity();
  std::string first_mismatch;

  void Add(Tally const& other) {
    hessians += other.hessians;
    mismatches += other.mismatches;
    for (int b = 0; b < 2; ++b) {
      shortcut[b] += other.shortcut[b];
      full_zero[b] += other.full_zero[b];
    }
    first_wrong_margin = std::max(first_wrong_margin, other.first_wrong_margin);
    if (first_mismatch.empty()) first_mismatch = other.first_mismatch;
  }

  // Fast and full path under both polarities, compared bit for bit.
  void Check(Hessian const& h) {
    ++hessians;
    for (int b = 0; b < 2; ++b) {
      const bool bright = b == 1;
      const float fast = vasculon::VesselnessOfHessian(h, bright, kCoefficients, VoxelPath::kFast);
      const float full = vasculon::VesselnessOfHessian(h, bright, kCoefficients, VoxelPath::kFull);
      if (vasculon::ZeroRuleIsCertain(h, bright)) ++shortcut[b];
      if (Bits(full) == 0) {
        ++full_zero[b];
      } else if (!std::isnan(full)) {
        first_wrong_margin =
            std::max(first_wrong_margin, MarginBelowWhichShortcutIsTaken(h, bright));
      }
      if (Bits(fast) != Bits(full)) {
        ++mismatches;
        if (first_mismatch.empty()) first_mismatch = Describe(h, bright, fast, full);
      }
    }
  }
};

void Report(const char* what, Tally const& t) {
  std::printf("%s: %lld Hessians, %lld mismatches; shortcut bright %.2f%% (of +0: %.3f%%), "
              "dark %.2f%% (of +0: %.3f%%); mismatches below margin %.3g ||H||_F\n",
              what, static_cast<long long>(t.hessians), static_cast<long long>(t.mismatches),
              100.0 * t.shortcut[1] / t.hessians,
              100.0 * t.shortcut[1] / std::max<std::int64_t>(1, t.full_zero[1]),
              100.0 * t.shortcut[0] / t.hessians,
              100.0 * t.shortcut[0] / std::max<std::int64_t>(1, t.full_zero[0]),
              t.first_wrong_margin);
}

// Calls make(index, h) for index = 0 .. count-1 on all threads and checks
// every Hessian it produces.
Tally CheckGenerated(std::int64_t count, std::function<void(std::int64_t, Hessian&)> const& make) {
  Tally total;
#pragma omp parallel
  {
    Tally mine;
    Hessian h;
#pragma omp for schedule(dynamic, 4096)
    for (std::int64_t n = 0; n < count; ++n) {
      make(n, h);
      mine.Check(h);
    }
#pragma omp critical
    total.Add(mine);
  }
  return total;
}

// Every interior Hessian of `volume` after smoothing at `sigma` and the
// driver's sigma^2 normalisation.
Tally CheckVolumeHessians(arma::Cube<float> const& volume, float sigma) {
  arma::Cube<float> smoothed(arma::size(volume), arma::fill::none);
  SmoothVolumeWithGaussian(volume, smoothed, sigma);
  smoothed *= sigma * sigma;
  const std::int64_t R = volume.n_rows - 2, C = volume.n_cols - 2, S = volume.n_slices - 2;
  return CheckGenerated(R * C * S, [&](std::int64_t n, Hessian& h) {
    const int i = static_cast<int>(n % R) + 1;
    const int j = static_cast<int>((n / R) % C) + 1;
    const int k = static_cast<int>(n / (R * C)) + 1;
    ComputeLocalHessianMatrix(smoothed, i, j, k, h);
  });
}

void ExpectExact(const char* what, Tally const& t) {
  Report(what, t);
  EXPECT_EQ(t.mismatches, 0) << what << ", first: " << t.first_mismatch;
}

// The shortcut's margin as the library applies it: the smallest
// delta / (2 ||H||_F) for which the shortcut is taken on diag(-1, -1/2,
// 1/2 + delta) for bright vessels, or on its negation for dark ones. The
// exact e1 + e2 (or -(e0 + e1)) of these matrices is delta; the float
// 1/2 + delta is found by bisection on its bit pattern.
double MeasuredShortcutMargin(bool bright) {
  const float sign = bright ? 1.0f : -1.0f;
  auto taken = [&](std::uint32_t bits) {
    Hessian h(arma::fill::zeros);
    h(0, 0) = -sign;
    h(1, 1) = -0.5f * sign;
    h(2, 2) = FromBits(bits) * sign;
    return vasculon::ZeroRuleIsCertain(h, bright);
  };
  std::uint32_t lo = Bits(0.5f), hi = Bits(1.0f);
  if (taken(lo) || !taken(hi)) return std::numeric_limits<double>::quiet_NaN();
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    (taken(mid) ? hi : lo) = mid;
  }
  const double x = FromBits(hi);
  return (x - 0.5) / (2.0 * std::sqrt(1.25 + x * x));
}

// A small generator (splitmix64), seeded per Hessian so that every Hessian
// is reproducible whatever thread makes it.
struct Prng {
  using result_type = std::uint64_t;
  std::uint64_t state;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

Prng Rng(std::uint64_t family, std::int64_t n) {
  Prng rng{family * 0xD1B54A32D192ED03ull + static_cast<std::uint64_t>(n)};
  rng();
  return rng;
}

double Uniform(Prng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

double LogUniform(Prng& rng, double lo, double hi) {
  return std::exp(Uniform(rng, std::log(lo), std::log(hi)));
}

// Q diag(spectrum) Q^T for a random rotation Q, rounded to float and stored
// exactly symmetric.
void Rotated(Prng& rng, double const spectrum[3], Hessian& h) {
  std::normal_distribution<double> normal;
  double q[4];
  double len = 0.0;
  for (double& x : q) {
    x = normal(rng);
    len += x * x;
  }
  len = std::sqrt(len);
  for (double& x : q) x /= len;
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  for (int r = 0; r < 3; ++r)
    for (int c = r; c < 3; ++c) {
      double sum = 0.0;
      for (int e = 0; e < 3; ++e) sum += m[r][e] * spectrum[e] * m[c][e];
      h(r, c) = h(c, r) = static_cast<float>(sum);
    }
}

// A relative offset in +-[1e-9, 1e-1], denser around the shortcut's margin,
// sometimes exactly 0.
double Offset(Prng& rng) {
  const int kind = static_cast<int>(rng() % 8);
  if (kind == 0) return 0.0;
  const double sign = rng() % 2 ? 1.0 : -1.0;
  if (kind < 4) return sign * LogUniform(rng, 1e-5, 1e-2);
  return sign * LogUniform(rng, 1e-9, 1e-1);
}

float Subnormal(Prng& rng) {
  const float x = static_cast<float>(Uniform(rng, -1.0, 1.0)) *
                  std::numeric_limits<float>::min();
  return x;
}

// Moves x by up to four units in the last place, either way.
float NudgeUlps(Prng& rng, float x) {
  const int steps = static_cast<int>(rng() % 9) - 4;
  for (int s = 0; s < std::abs(steps); ++s)
    x = std::nextafter(x, steps > 0 ? std::numeric_limits<float>::infinity()
                                    : -std::numeric_limits<float>::infinity());
  return x;
}

// Near the float boundary of the zero rule: the two eigenvalues that decide
// it are of opposite sign and almost equal magnitude.
void NearOppositePair(Prng& rng, Hessian& h) {
  const double a = LogUniform(rng, 1e-3, 1e3);
  const double outer = a * Uniform(rng, 1.0, 3.0);
  const double delta = Offset(rng);
  double spectrum[3];
  if (rng() % 2) {  // bright boundary: f1 + f2 near 0
    spectrum[0] = -outer;
    spectrum[1] = -a;
    spectrum[2] = a * (1.0 + delta);
  } else {  // dark boundary: f0 + f1 near 0
    spectrum[0] = -a * (1.0 + delta);
    spectrum[1] = a;
    spectrum[2] = outer;
  }
  Rotated(rng, spectrum, h);
}

struct Family {
  const char* name;
  std::int64_t count;
  std::function<void(Prng&, Hessian&)> make;
};

std::vector<Family> AdversarialFamilies() {
  return {
      {"near-equal magnitudes of opposite sign", 400000, NearOppositePair},
      {"near-zero middle eigenvalue", 300000,
       [](Prng& rng, Hessian& h) {
         const double a = LogUniform(rng, 1e-2, 1e2);
         const double t = rng() % 5 == 0 ? 0.0 : a * Offset(rng) * 1e-3;
         double spectrum[3] = {a * Uniform(rng, -2.0, 2.0), t, a * Uniform(rng, -2.0, 2.0)};
         Rotated(rng, spectrum, h);
       }},
      {"repeated eigenvalues", 300000,
       [](Prng& rng, Hessian& h) {
         const double a = LogUniform(rng, 1e-2, 1e2) * (rng() % 2 ? 1 : -1);
         const double b = LogUniform(rng, 1e-2, 1e2) * (rng() % 2 ? 1 : -1);
         const double e = a * (1.0 + (rng() % 3 == 0 ? 0.0 : Offset(rng) * 1e-3));
         const double patterns[6][3] = {{a, a, b}, {a, b, b}, {a, a, a},
                                        {a, e, -a}, {-a, e, a}, {a, -e, -a}};
         const double* spectrum = patterns[rng() % 6];
         Rotated(rng, spectrum, h);
       }},
      {"diagonal", 200000,
       [](Prng& rng, Hessian& h) {
         const float values[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 1e-3f, -1e-3f};
         const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 41) - 20);
         h.zeros();
         for (int d = 0; d < 3; ++d)
           h(d, d) = rng() % 3 == 0 ? static_cast<float>(Uniform(rng, -2.0, 2.0)) * scale
                                    : values[rng() % 10] * scale;
       }},
      {"norms from subnormal to huge", 300000,
       [](Prng& rng, Hessian& h) {
         // Entries of magnitude below 1, scaled by 2^k: every entry stays
         // finite, the smallest become subnormal or zero.
         NearOppositePair(rng, h);
         h /= std::max(1.0f, arma::abs(h).max() * 2.0f);
         const int k = static_cast<int>(rng() % 275) - 150;
         for (int n = 0; n < 9; ++n) h[n] = std::ldexp(h[n], k);
       }},
      {"subnormal entries", 200000,
       [](Prng& rng, Hessian& h) {
         const int kind = static_cast<int>(rng() % 3);
         for (int r = 0; r < 3; ++r)
           for (int c = r; c < 3; ++c) {
             float x = Subnormal(rng);
             if (kind == 1 && r == c) x = static_cast<float>(Uniform(rng, -1.0, 1.0));
             if (kind == 2 && r == 0 && c == 0) x = static_cast<float>(Uniform(rng, -1.0, 1.0));
             h(r, c) = h(c, r) = x;
           }
       }},
      {"neighbours in the last place of boundary cases", 300000,
       [](Prng& rng, Hessian& h) {
         NearOppositePair(rng, h);
         for (int r = 0; r < 3; ++r)
           for (int c = r; c < 3; ++c) h(r, c) = h(c, r) = NudgeUlps(rng, h(r, c));
       }},
      {"random spectra", 300000,
       [](Prng& rng, Hessian& h) {
         const double a = LogUniform(rng, 1e-6, 1e6);
         double spectrum[3];
         for (double& e : spectrum)
           e = a * LogUniform(rng, 1e-4, 1.0) * (rng() % 2 ? 1 : -1);
         Rotated(rng, spectrum, h);
       }},
  };
}

// Smoothed uniform noise in [-1, 1).
arma::Cube<float> Noise(int n, std::uint64_t seed) {
  Prng rng{seed};
  arma::Cube<float> volume(n, n, n, arma::fill::none);
  for (float& x : volume) x = static_cast<float>(Uniform(rng, -1.0, 1.0));
  return volume;
}

arma::Cube<float> Synthetic(int n_rows, int n_cols, int n_slices) {
  const vasculon_demo::SyntheticVolume v =
      vasculon_demo::MakeSyntheticVolume(n_rows, n_cols, n_slices, 3);
  return arma::Cube<float>(v.voxels.data(), v.n_rows, v.n_cols, v.n_slices);
}

// The shortcut carries all but about 1e-4 of the +0 responses of volume
// Hessians (a margin 100 times wider leaves about 1e-2 of them to the full
// path), so it buys nearly all it can; the floor also keeps the margin from
// widening unnoticed.
void ExpectShortcutShare(Tally const& t) {
  constexpr double kFloor = 0.999;
  EXPECT_GE(t.shortcut[1], kFloor * t.full_zero[1]) << "bright";
  EXPECT_GE(t.shortcut[0], kFloor * t.full_zero[0]) << "dark";
}

TEST(FastPath, SmoothedNoiseHessiansAgreeBitForBit) {
  const arma::Cube<float> noise = Noise(kSanitized ? 36 : 100, 17);
  Tally all;
  for (const float sigma : {0.5f, 1.0f, 2.0f, 3.0f}) {
    const Tally t = CheckVolumeHessians(noise, sigma);
    ExpectExact(("smoothed noise, sigma " + std::to_string(sigma)).c_str(), t);
    all.Add(t);
  }
  Report("smoothed noise, all scales", all);
  ExpectShortcutShare(all);
}

TEST(FastPath, SyntheticVolumeHessiansAgreeBitForBit) {
  const int n = kSanitized ? 34 : 96;
  const arma::Cube<float> volume = Synthetic(n, n, n);
  Tally all;
  for (float sigma = 1.0f; sigma <= 4.0f; sigma += 0.5f) {
    const Tally t = CheckVolumeHessians(volume, sigma);
    ExpectExact(("synthetic volume, sigma " + std::to_string(sigma)).c_str(), t);
    all.Add(t);
  }
  Report("synthetic volume, all scales", all);
  ExpectShortcutShare(all);
}

// Besides agreeing, the families measure the headroom of the margin: the
// shortcut's margin over the largest margin at which some Hessian of theirs
// whose full path is not +0 would take the shortcut.
TEST(FastPath, AdversarialHessiansAgreeBitForBit) {
  std::uint64_t family_seed = 100;
  Tally all;
  for (Family const& family : AdversarialFamilies()) {
    const std::uint64_t seed = family_seed++;
    const Tally t = CheckGenerated(family.count / kCountDivisor, [&](std::int64_t n, Hessian& h) {
      Prng rng = Rng(seed, n);
      family.make(rng, h);
    });
    ExpectExact(family.name, t);
    all.Add(t);
  }
  const double margin = std::min(MeasuredShortcutMargin(true), MeasuredShortcutMargin(false));
  ASSERT_GT(all.first_wrong_margin, 0.0);
  const double headroom = margin / all.first_wrong_margin;
  std::printf("shortcut margin %.3g ||H||_F; adversarial Hessians would mismatch below %.3g "
              "||H||_F: headroom %.0f\n",
              margin, all.first_wrong_margin, headroom);
  EXPECT_GE(headroom, 100.0);
}

// Where the decision is clear the shortcut must be taken, and where the
// zero rule does not hold, or the matrix is out of its reach, it must not.
TEST(FastPath, ShortcutOnlyWhereTheZeroRuleIsClear) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float d0, d1, d2;
    bool bright, dark;
  };
  const Case cases[] = {
      {"tube along rows", 0.0f, -2.0f, -2.0f, false, true},
      {"dark tube", 0.0f, 2.0f, 2.0f, true, false},
      {"tie -1 and 1 with -5", -5.0f, -1.0f, 1.0f, false, true},
      {"tie -1 and 1 with 5", -1.0f, 1.0f, 5.0f, true, false},
      {"positive smallest", -4.0f, -1.0f, 0.5f, false, true},
      {"all positive", 1.0f, 2.0f, 3.0f, true, false},
      {"all negative", -1.0f, -2.0f, -3.0f, false, true},
      {"sum at the float boundary", -3.0f, -1.0f, 1.0f + 1.2e-7f, false, true},
      {"zero", 0.0f, 0.0f, 0.0f, false, false},
      {"norm below the window", 1e-31f, 2e-31f, 3e-31f, false, false},
      {"norm above the window", 1e30f, 2e30f, 3e30f, false, false},
      {"subnormal", 1e-40f, 2e-40f, 3e-40f, false, false},
      {"norm inside the window", 1e-29f, 2e-29f, 3e-29f, true, false},
  };
  for (Case const& c : cases) {
    Hessian h(arma::fill::zeros);
    h(0, 0) = c.d0;
    h(1, 1) = c.d1;
    h(2, 2) = c.d2;
    EXPECT_EQ(vasculon::ZeroRuleIsCertain(h, true), c.bright) << c.name;
    EXPECT_EQ(vasculon::ZeroRuleIsCertain(h, false), c.dark) << c.name;
  }

  // A non-finite value anywhere, or a matrix that is not exactly symmetric,
  // always takes the full path, which alone reports on it.
  for (const float bad : {nan, inf, -inf}) {
    for (int r = 0; r < 3; ++r)
      for (int c = r; c < 3; ++c) {
        Hessian h(arma::fill::zeros);
        h(0, 0) = h(1, 1) = h(2, 2) = 3.0f;
        h(r, c) = h(c, r) = bad;
        EXPECT_FALSE(vasculon::ZeroRuleIsCertain(h, true)) << r << c << bad;
        EXPECT_FALSE(vasculon::ZeroRuleIsCertain(h, false)) << r << c << bad;
      }
  }
  Hessian lopsided(arma::fill::zeros);
  lopsided(0, 0) = lopsided(1, 1) = lopsided(2, 2) = 3.0f;
  lopsided(2, 1) = 0.5f;
  EXPECT_FALSE(vasculon::ZeroRuleIsCertain(lopsided, true));
  EXPECT_FALSE(vasculon::ZeroRuleIsCertain(lopsided, false));
}

// The whole filter with and without the shortcut, under both polarities.
TEST(FastPath, FilterOutputIdenticalWithAndWithoutShortcut) {
  const int R = kSanitized ? 24 : 72, C = kSanitized ? 20 : 80, S = kSanitized ? 18 : 64;
  const vasculon_demo::SyntheticVolume v = vasculon_demo::MakeSyntheticVolume(R, C, S, 5);
  const std::size_t n = v.voxels.size();
  for (const bool bright : {true, false}) {
    std::vector<float> response[2], scale[2];
    for (int p = 0; p < 2; ++p) {
      response[p].assign(n, 7.0f);
      scale[p].assign(n, 7.0f);
      testing::internal::CaptureStdout();
      vasculon::ComputeFrangiResponse(v.voxels.data(), C, R, S, bright, response[p].data(),
                                      scale[p].data(), 1.0f, 4.0f, 0.5f,
                                      vasculon::FrangiCoefficientsOf(0.5f, 0.5f, 0.5f), p == 0 ? VoxelPath::kFast : VoxelPath::kFull);
      testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(std::memcmp(response[0].data(), response[1].data(), n * sizeof(float)), 0) << bright;
    EXPECT_EQ(std::memcmp(scale[0].data(), scale[1].data(), n * sizeof(float)), 0) << bright;
    // A filter that found nothing would compare equal trivially.
    EXPECT_GT(*std::max_element(response[0].begin(), response[0].end()), bright ? 0.1f : 0.0f);
  }
}

}  // namespace
