// The eigenvalues that arma::eig_sym gives for realistic Hessians (from the
// synthetic tube volume, smoothed and scale-normalised), pinned to the bit
// under the reference LAPACK the results of this library are stated for.
// Other LAPACK providers differ in the last bits of many eigenvalues, and
// some are not safe to call from several threads at once. CTest runs this
// with Debian's reference LAPACK first on the loader path; the test names the
// library that was actually loaded. The library's own routine must give the
// pinned bits whichever provider is loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <armadillo>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "float_bits.hpp"
#include "internal.hpp"

namespace {

struct Golden {
  std::uint32_t upper[6];       // H(0,0), H(0,1), H(0,2), H(1,1), H(1,2), H(2,2)
  std::uint32_t eigenvalue[3];  // ascending
};

// Hessians at voxels of a 64^3 synthetic volume (seed 1), by scale and voxel.
const Golden kGolden[] = {
    {{0x3c0680f4, 0xbbef3f32, 0x39c5927c, 0x3b536be4, 0x3a1fcb66, 0xbbb3a28f}, {0xbbb8424d, 0xbaf343ef, 0x3c5c144a}},  // sigma 1, (55,12,23)
    {{0xbb3a6b1e, 0x3b3c90c1, 0xb9c2dedc, 0x3c12e846, 0x3af58cfb, 0x3c24f976}, {0xbb68e9a7, 0x3c04fca0, 0x3c3e84c1}},  // sigma 1, (8,45,5)
    {{0xbbffeb31, 0xbc02e20e, 0xbb52ed04, 0x3bb6823c, 0xbb91c9f0, 0xbc046ac6}, {0xbc75ed6a, 0xbba514ce, 0x3c1f5891}},  // sigma 1, (28,61,17)
    {{0x3bda5cd4, 0x3a0fc85d, 0xbbaaab12, 0xbb189bee, 0xbb033ec9, 0xb8adf144}, {0xbb89f73e, 0xba9e5d89, 0x3c1e72dd}},  // sigma 1, (10,8,50)
    {{0xbd9bd788, 0x3d0fc990, 0x3d336386, 0xbdac6710, 0x3c49b0f8, 0xbd6e41c8}, {0xbdfe9185, 0xbdaf7beb, 0xbc0a9063}},  // sigma 1, (22,43,59), on a tube
    {{0xbb772400, 0x3794c000, 0xbbad2880, 0xbdcbe3a0, 0xbcfcd7f8, 0xbdc94e20}, {0xbe050569, 0xbd8bd3ae, 0xbb618c78}},  // sigma 1, (50,13,40), on a tube
    {{0xbbaba100, 0x3c88a3a0, 0x3d2653ac, 0xbd799f78, 0xbc059700, 0xbdbd9b78}, {0xbde5f6c0, 0xbd7332da, 0x3c53575a}},  // sigma 1, (56,26,41), on a tube
    {{0xbcde1ea0, 0x3c3ea500, 0x3cc1eb40, 0xbdef9770, 0xbc4cd390, 0xbd912670}, {0xbdfccea4, 0xbd99d188, 0xbc869565}},  // sigma 1, (24,22,27), on a tube
    {{0xbdf7a958, 0xbcd56248, 0xbcf347e8, 0xbd843380, 0x3d687f92, 0xbdb02238}, {0xbe0ed176, 0xbe02a7ee, 0xbb90c475}},  // sigma 1, (24,51,34), on a tube
    {{0xbbac57ac, 0x3b0530bc, 0x3ad39513, 0x3a0ae950, 0xbadec558, 0xbbb5bd00}, {0xbc009a7d, 0xbb79208c, 0x3ab436f2}},  // sigma 2, (20,3,57)
    {{0x3c4c14c0, 0xbc5e5470, 0xbcd42a70, 0xbd622080, 0x3d13a920, 0x3d891f10}, {0xbd8656a8, 0x3b0ae2f1, 0x3db390f6}},  // sigma 2, (53,23,36)
    {{0xbbe41a1c, 0xb96fe200, 0xba97d8a8, 0xba5e2b00, 0xba5b4100, 0x3af3d1a0}, {0xbbe997c4, 0xba8833e9, 0x3b117351}},  // sigma 2, (9,26,13)
    {{0x3b0a5868, 0xbac5d488, 0xb9ff25b0, 0x3ab112d0, 0x38738180, 0xbb81a82a}, {0xbb82f3fc, 0x39470a25, 0x3b5908d6}},  // sigma 2, (37,22,60)
    {{0xbe2d9490, 0x3d17c268, 0x3c6e9760, 0xbd55da00, 0xbd435a48, 0xbd8a6550}, {0xbe3fa064, 0xbdbe6148, 0xbc16cb01}},  // sigma 2, (12,49,45), on a tube
    {{0xbb059c00, 0x3ad03e00, 0x3b3bb100, 0xbe1c0cb0, 0xbcd17060, 0xbdf70ae0}, {0xbe2aa772, 0xbdd9fd02, 0xbb00a707}},  // sigma 2, (36,34,30), on a tube
    {{0xbd225c00, 0x3ca939c0, 0x3da110f0, 0xbe581100, 0x3a4b3800, 0xbe4e5f50}, {0xbe7144a9, 0xbe57bcaa, 0xbbc0bf7f}},  // sigma 2, (48,23,38), on a tube
    {{0xb8a88000, 0x3b048900, 0xbb16dc00, 0xbe55f670, 0xbac85800, 0xbe53d140}, {0xbe56ca40, 0xbe530960, 0xb8121e84}},  // sigma 2, (17,33,32), on a tube
    {{0xbb5d2800, 0xbb1c0500, 0x3aa0a400, 0xbe528370, 0xba004c00, 0xbe418590}, {0xbe528e58, 0xbe418426, 0xbb5ac8a0}},  // sigma 2, (10,33,31), on a tube
    {{0x3b0bab00, 0x3aa7ec80, 0xb9fa4600, 0x3cf96ae0, 0xbd3c21a0, 0x3ce29558}, {0xbc8a90be, 0x3b0b4c6b, 0x3d99a732}},  // sigma 3, (15,26,39)
    {{0xba8cc088, 0x39fb4be0, 0xba4ba40c, 0xba30a4c0, 0x396fee10, 0x3b14a6de}, {0xbacb64f4, 0xb9c33c42, 0x3b20376a}},  // sigma 3, (40,59,20)
    {{0x3ab305b0, 0xb7055400, 0x3aca9d7c, 0xbb402174, 0x39d06b58, 0x3aef8928}, {0xbb429b14, 0x386f5e04, 0x3b500397}},  // sigma 3, (47,26,16)
    {{0x3b1a72c0, 0x3adbb9f0, 0xbbbef7a6, 0xba9c2640, 0xba90efe0, 0x3c65d730}, {0xbb02beee, 0x3a1b5b92, 0x3c87f48c}},  // sigma 3, (4,21,9)
    {{0xbca40d80, 0x3cae0360, 0x3d1e91d8, 0xbe2a2f10, 0xbc6d9ae0, 0xbde51840}, {0xbe3472d4, 0xbdf06eb0, 0xbb925634}},  // sigma 3, (58,24,44), on a tube
    {{0xbb521e00, 0x3a354800, 0xb7428000, 0xbe1b8428, 0xbaf99400, 0xbe2397a8}, {0xbe2409e6, 0xbe1b12c5, 0xbb51e7fc}},  // sigma 3, (43,12,41), on a tube
    {{0x3b5de000, 0x3b028e00, 0x3aa38400, 0xbe753de0, 0xbb6df600, 0xbe65a440}, {0xbe761a70, 0xbe64cdb1, 0x3b5f5f60}},  // sigma 3, (58,33,31), on a tube
    {{0xbd56d900, 0x3c026200, 0xbda55ac8, 0xbe21bdf0, 0x3c9e8b80, 0xbd9eff40}, {0xbe314de1, 0xbe06f940, 0x3c8a9a9d}},  // sigma 3, (18,54,38), on a tube
    {{0xbd013a40, 0xbd5854c8, 0xbbc90cc0, 0xbd869f10, 0xbc315260, 0xbdb68d40}, {0xbde38eb7, 0xbda857ce, 0x3be1d150}},  // sigma 3, (59,45,17), on a tube
    {{0x3b4f82a0, 0x3a076dd8, 0xb9a53fa0, 0xb9317600, 0x3ad5a180, 0x3bbb9c1c}, {0xba31869e, 0x3b548ac2, 0x3bc9bd2f}},  // sigma 4, (36,37,49)
    {{0xbe066a80, 0x3c26d3c0, 0xbcba9a60, 0xbd856040, 0xbd5fcce0, 0xbda120e0}, {0xbe11bc2f, 0xbdf655d4, 0xbc4c3f52}},  // sigma 4, (13,52,47), on a tube
    {{0xba3e6380, 0x3a592320, 0xb8e430c0, 0xba72bc40, 0xb9a3a370, 0xb8c84500}, {0xbadbdca0, 0xb9aaa06d, 0x3985c22c}},  // sigma 4, (47,34,7)
    {{0xba804758, 0xba13e0c0, 0x3a0a3284, 0xba8481d2, 0xb98aab40, 0xb8be5ec0}, {0xbacfc140, 0xba5a5e8d, 0x39b105c5}},  // sigma 4, (47,10,6)
    {{0x39eb5000, 0xb9f15800, 0x385e0000, 0xbd219a80, 0x3b203780, 0xbd5bc4e0}, {0xbd5d7227, 0xbd1ff2cd, 0x39ee1a2e}},  // sigma 4, (40,5,23)
    {{0x3a3e9000, 0x3b247b80, 0xbabbad00, 0xbd9b7010, 0xbb2ffc00, 0xbdbc5f10}, {0xbdbd49b9, 0xbd9abd80, 0x3a5a9cce}},  // sigma 4, (20,14,41), on a tube
    {{0xbdd8d260, 0x3c9304e0, 0x3d41bee0, 0xbdec3660, 0x3d087800, 0xbd49e1c0}, {0xbe080879, 0xbe03bcee, 0xbc13766c}},  // sigma 4, (23,43,59), on a tube
    {{0x3a124800, 0x3b07e780, 0xba47d200, 0xbdc6adf0, 0x3b8c7640, 0xbdc2c290}, {0xbdcdcdbc, 0xbdbbbc53, 0x3a1f10e4}},  // sigma 4, (20,13,42), on a tube
    {{0x3a0d0000, 0x3b831600, 0xbb8e0500, 0xbe4dc220, 0xbc4fcf00, 0xbe54c580}, {0xbe5eb908, 0xbe43fdf0, 0x3a3c5816}},  // sigma 4, (13,34,31), on a tube
};

arma::Mat<float>::fixed<3, 3> Matrix(Golden const& g) {
  arma::Mat<float>::fixed<3, 3> h;
  const int rows[6] = {0, 0, 0, 1, 1, 2}, cols[6] = {0, 1, 2, 1, 2, 2};
  for (int n = 0; n < 6; ++n) h(rows[n], cols[n]) = h(cols[n], rows[n]) = FromBits(g.upper[n]);
  return h;
}

// The file that provides the LAPACK symmetric eigen-solver in this process.
std::string LoadedLapack() {
  void* symbol = dlsym(RTLD_DEFAULT, "ssyevd_");
  Dl_info info;
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
    return "(ssyevd_ not found)";
  }
  std::string name = info.dli_fname;
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) != nullptr && name != resolved) {
    name += std::string(" -> ") + resolved;
  }
  return name;
}

arma::Col<float>::fixed<3> Eigenvalues(Golden const& g, bool& ok) {
  arma::Col<float>::fixed<3> eigenvalues;
  arma::Mat<float>::fixed<3, 3> eigenvectors;
  ok = arma::eig_sym(eigenvalues, eigenvectors, Matrix(g));
  return eigenvalues;
}

TEST(EigGolden, ReferenceLapackBits) {
  std::printf("LAPACK loaded: %s\n", LoadedLapack().c_str());
  int differences = 0;
  for (Golden const& g : kGolden) {
    bool ok = false;
    const arma::Col<float>::fixed<3> e = Eigenvalues(g, ok);
    bool same = ok;
    for (int n = 0; n < 3; ++n) same = same && Bits(e[n]) == g.eigenvalue[n];
    if (same) continue;
    ++differences;
    ADD_FAILURE() << std::hexfloat << "H = [" << FromBits(g.upper[0]) << ' '
                  << FromBits(g.upper[1]) << ' ' << FromBits(g.upper[2]) << "; . "
                  << FromBits(g.upper[3]) << ' ' << FromBits(g.upper[4]) << "; . . "
                  << FromBits(g.upper[5]) << "]: eigenvalues " << e[0] << ' ' << e[1] << ' '
                  << e[2] << ", pinned " << FromBits(g.eigenvalue[0]) << ' '
                  << FromBits(g.eigenvalue[1]) << ' ' << FromBits(g.eigenvalue[2])
                  << (ok ? "" : " (decomposition failed)");
  }
  EXPECT_EQ(differences, 0)
      << "the eigenvalues are not those of the reference LAPACK; the solver in use is "
      << LoadedLapack()
      << "; run with Debian's reference LAPACK first on the loader path "
         "(LD_LIBRARY_PATH=/usr/lib/<arch>/lapack:/usr/lib/<arch>/blas, as CTest does).";
}

// The library's routine, in every kernel, gives the pinned bits.
TEST(EigGolden, OwnRoutineGivesTheReferenceBits) {
  for (const vasculon::EigenKernel kernel :
       {vasculon::EigenKernel::kScalar, vasculon::EigenKernel::kSse2, vasculon::EigenKernel::kAvx2}) {
    ASSERT_TRUE(vasculon::EigenKernelAvailable(kernel)) << "this CPU has no AVX2";
    for (Golden const& g : kGolden) {
      const arma::Mat<float>::fixed<3, 3> h = Matrix(g);
      float e[1][3];
      bool reproduced = false;
      vasculon::SymmetricEigenvaluesBatch(h.memptr(), 1, e, &reproduced, kernel);
      ASSERT_TRUE(reproduced);
      for (int n = 0; n < 3; ++n)
        EXPECT_EQ(Bits(e[0][n]), g.eigenvalue[n]) << "kernel " << static_cast<int>(kernel);
    }
  }
}

// Every thread of a team, all decomposing at once, gets the bits that one
// thread alone gets, whatever the provider.
TEST(EigGolden, SameBitsUnderConcurrency) {
  const std::size_t n = sizeof kGolden / sizeof kGolden[0];
  std::vector<std::uint32_t> serial(3 * n);
  for (std::size_t g = 0; g < n; ++g) {
    bool ok = false;
    const arma::Col<float>::fixed<3> e = Eigenvalues(kGolden[g], ok);
    for (int m = 0; m < 3; ++m) serial[3 * g + m] = Bits(e[m]);
  }
  std::vector<int> differences(static_cast<std::size_t>(omp_get_max_threads()), 0);
#pragma omp parallel
  {
    int mine = 0;
    for (int round = 0; round < 200; ++round)
      for (std::size_t g = 0; g < n; ++g) {
        bool ok = false;
        const arma::Col<float>::fixed<3> e = Eigenvalues(kGolden[g], ok);
        for (int m = 0; m < 3; ++m) mine += Bits(e[m]) != serial[3 * g + m];
      }
    differences[static_cast<std::size_t>(omp_get_thread_num())] = mine;
  }
  for (std::size_t t = 0; t < differences.size(); ++t) {
    EXPECT_EQ(differences[t], 0) << "thread " << t << "; the solver in use is " << LoadedLapack();
  }
}

}  // namespace
