// Exhausted memory at every allocation a call makes, through the shared
// library as a host sees it.
//
// This executable replaces the allocation functions (malloc, calloc,
// realloc, posix_memalign, aligned_alloc, memalign and every form of
// operator new) with counting wrappers around the C library's allocator (or
// the sanitizer runtime's). While a test arms them, each allocation gets a
// number; a test can make the k-th one fail (nullptr, ENOMEM, or
// std::bad_alloc for the throwing operator new).
//
// What is counted and failed: every allocation made while armed, on any
// thread, except those made by the OpenMP runtime and the dynamic loader.
// Those two end the process on a failed allocation (the OpenMP runtime
// aborts with "out of memory allocating", thread creation fails hard), and
// they are not the library's own: the tests warm the thread pool up before
// arming so that the runtime does not need to allocate inside the window.
// Exactly one allocation fails per call; everything after it succeeds, so
// the exception object, the dependent exception of a rethrow and the error
// message are allocated normally (the C++ runtime would fall back to its
// emergency pool otherwise).
//
// Leaks: every allocation made while armed is entered in a fixed table (no
// allocation of its own) and removed when freed; after the call and the
// handler that caught its exception have finished, the table must be empty.
// The table also keeps each block's size, so a call's peak live heap is
// known.
//
// The same source builds unit_alloc_failure_lapack, which makes the calls
// through the static archive with every matrix sent to eig_sym: eig_sym
// allocates its work arrays on the worker threads, where the library's own
// eigenvalue routine allocates nothing, so only that build can fail an
// allocation inside the parallel region.
#include <link.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "float_bits.hpp"
#include "vasculon.hpp"
#if defined(VASCULON_ALLOC_TEST_LAPACK)
#include "internal.hpp"
#endif
// Whether eig_sym runs on the worker threads: in this file's second build,
// and in a library built to send every matrix to eig_sym.
#if defined(VASCULON_ALLOC_TEST_LAPACK) || defined(VASCULON_LAPACK_EIGENVALUES)
#define VASCULON_WORKERS_ALLOCATE 1
#endif

// ---- The real allocation functions --------------------------------------

// The C library's entry points, or the sanitizer runtime's when this is an
// AddressSanitizer build (whose allocator then owns every block).
#if defined(__SANITIZE_ADDRESS__)
#define VASCULON_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VASCULON_TEST_ASAN 1
#endif
#endif

extern "C" {
#if defined(VASCULON_TEST_ASAN)
void* __interceptor_malloc(size_t);
void __interceptor_free(void*);
void* __interceptor_calloc(size_t, size_t);
void* __interceptor_realloc(void*, size_t);
void* __interceptor_memalign(size_t, size_t);
#define REAL_MALLOC __interceptor_malloc
#define REAL_FREE __interceptor_free
#define REAL_CALLOC __interceptor_calloc
#define REAL_REALLOC __interceptor_realloc
#define REAL_MEMALIGN __interceptor_memalign
#else
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
#define REAL_MALLOC __libc_malloc
#define REAL_FREE __libc_free
#define REAL_CALLOC __libc_calloc
#define REAL_REALLOC __libc_realloc
#define REAL_MEMALIGN __libc_memalign
#endif
}

// The replacements run before the sanitizer runtime has set up its shadow
// memory (its own start-up allocates), so they carry no instrumentation.
#define HOOK __attribute__((no_sanitize("address")))

namespace {

// The filter as the calls below make it.
#if defined(VASCULON_WORKERS_ALLOCATE)
constexpr bool kWorkersAllocate = true;
#else
constexpr bool kWorkersAllocate = false;
#endif
#if defined(VASCULON_ALLOC_TEST_LAPACK)
void Frangi(float* input, int n_cols, int n_rows, int n_slices, bool bright, float* response,
            float* scale, float sigma_min, float sigma_max, float sigma_step, float alpha,
            float beta, float c) {
  vasculon::ComputeFrangiResponse(input, n_cols, n_rows, n_slices, bright, response, scale,
                                  sigma_min, sigma_max, sigma_step,
                                  vasculon::FrangiCoefficientsOf(alpha, beta, c),
                                  vasculon::VoxelPath::kFast, vasculon::EigenKernel::kLapack);
}
#else
void Frangi(float* input, int n_cols, int n_rows, int n_slices, bool bright, float* response,
            float* scale, float sigma_min, float sigma_max, float sigma_step, float alpha,
            float beta, float c) {
  ComputeFrangiResponseFromRaw(input, n_cols, n_rows, n_slices, bright, response, scale,
                               sigma_min, sigma_max, sigma_step, alpha, beta, c);
}
#endif


// ---- Counting and failing -------------------------------------------------

struct AddressRange {
  uintptr_t begin;
  uintptr_t end;
};
AddressRange g_exempt[8];
int g_exempt_count = 0;

// Shared between threads. Plain variables with the compiler's atomic
// builtins: std::atomic's member functions may be left out of line, and
// would then be instrumented code running before the sanitizer is ready.
#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_SEQ_CST)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_SEQ_CST)
#define ADD(x, v) __atomic_add_fetch(&(x), (v), __ATOMIC_SEQ_CST)
#define CAS(x, expected, desired) \
  __atomic_compare_exchange_n(&(x), &(expected), (desired), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)

bool g_armed = false;
long g_count = 0;             // counted allocations while armed
long g_fail_at = 0;           // 1-based number to fail; 0 = none
bool g_fail_first_worker = false;
long g_failed_number = 0;     // the number that failed, 0 = none
long g_worker_allocations = 0;

// stdout size at each counted allocation (the scale loop's progress so far).
constexpr long kMaxRecorded = 1 << 15;
long g_stdout_size_at[kMaxRecorded];
bool g_record_stdout = false;

// Live allocations made while armed: an open-addressing table of pointers
// and their sizes, with the bytes they hold and the most they held at once.
constexpr size_t kSlots = 1 << 16;
uintptr_t g_live[kSlots];
long g_live_size[kSlots];
long g_live_count = 0;
long g_live_bytes = 0;
long g_peak_bytes = 0;
bool g_table_overflow = false;
constexpr uintptr_t kTombstone = 1;

HOOK size_t SlotOf(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 48; }

HOOK void RememberLive(void* p, size_t size) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  const long bytes = static_cast<long>(size);
  for (size_t n = 0, s = SlotOf(key); n < kSlots; ++n, s = (s + 1) % kSlots) {
    uintptr_t current = LOAD(g_live[s]);
    if ((current == 0 || current == kTombstone) && CAS(g_live[s], current, key)) {
      STORE(g_live_size[s], bytes);
      ADD(g_live_count, 1);
      const long live = ADD(g_live_bytes, bytes);
      long peak = LOAD(g_peak_bytes);
      while (live > peak && !CAS(g_peak_bytes, peak, live)) {
      }
      return;
    }
  }
  STORE(g_table_overflow, true);
}

HOOK void ForgetLive(void* p) {
  if (LOAD(g_live_count) == 0) return;
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  for (size_t n = 0, s = SlotOf(key); n < kSlots; ++n, s = (s + 1) % kSlots) {
    uintptr_t current = LOAD(g_live[s]);
    if (current == 0) return;
    if (current == key && CAS(g_live[s], current, kTombstone)) {
      ADD(g_live_count, -1);
      ADD(g_live_bytes, -LOAD(g_live_size[s]));
      return;
    }
  }
}

HOOK bool Exempt(const void* caller) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
  for (int n = 0; n < g_exempt_count; ++n)
    if (a >= g_exempt[n].begin && a < g_exempt[n].end) return true;
  return false;
}

HOOK long StdoutSize() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

enum class Verdict { kUntracked, kTracked, kFail };

// Decides the fate of one allocation about to be made from `caller`.
HOOK Verdict Decide(const void* caller) {
  if (!LOAD(g_armed) || Exempt(caller)) return Verdict::kUntracked;
  const bool worker = omp_in_parallel() && omp_get_thread_num() != 0;
  const long number = ADD(g_count, 1);
  if (number < kMaxRecorded && LOAD(g_record_stdout)) g_stdout_size_at[number] = StdoutSize();
  if (worker) ADD(g_worker_allocations, 1);
  long none = 0;
  if (number == LOAD(g_fail_at) && CAS(g_failed_number, none, number)) return Verdict::kFail;
  if (worker && LOAD(g_fail_first_worker) && CAS(g_failed_number, none, number))
    return Verdict::kFail;
  return Verdict::kTracked;
}

HOOK void* Finish(void* p, size_t size, Verdict verdict) {
  if (p != nullptr && verdict == Verdict::kTracked) RememberLive(p, size);
  return p;
}

HOOK void* Allocate(size_t size, const void* caller) {
  const Verdict verdict = Decide(caller);
  if (verdict == Verdict::kFail) return nullptr;
  return Finish(REAL_MALLOC(size), size, verdict);
}

HOOK void* AllocateAligned(size_t alignment, size_t size, const void* caller) {
  const Verdict verdict = Decide(caller);
  if (verdict == Verdict::kFail) return nullptr;
  return Finish(REAL_MEMALIGN(alignment < sizeof(void*) ? sizeof(void*) : alignment, size), size,
                verdict);
}

HOOK void Release(void* p) {
  if (p == nullptr) return;
  ForgetLive(p);
  REAL_FREE(p);
}

HOOK void* ThrowingNew(size_t size, size_t alignment, const void* caller) {
  void* p = alignment == 0 ? Allocate(size, caller) : AllocateAligned(alignment, size, caller);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// ---- The replaced functions ---------------------------------------------

extern "C" {

HOOK void* malloc(size_t size) {
  void* p = Allocate(size, __builtin_return_address(0));
  if (p == nullptr) errno = ENOMEM;
  return p;
}

HOOK void free(void* p) { Release(p); }

HOOK void* calloc(size_t count, size_t size) {
  const Verdict verdict = Decide(__builtin_return_address(0));
  if (verdict == Verdict::kFail) {
    errno = ENOMEM;
    return nullptr;
  }
  return Finish(REAL_CALLOC(count, size), count * size, verdict);
}

HOOK void* realloc(void* p, size_t size) {
  const Verdict verdict = Decide(__builtin_return_address(0));
  if (verdict == Verdict::kFail) {
    errno = ENOMEM;
    return nullptr;
  }
  void* q = REAL_REALLOC(p, size);
  if (q != nullptr || size == 0) ForgetLive(p);
  return Finish(q, size, verdict);
}

HOOK int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = AllocateAligned(alignment, size, __builtin_return_address(0));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

HOOK void* aligned_alloc(size_t alignment, size_t size) {
  void* p = AllocateAligned(alignment, size, __builtin_return_address(0));
  if (p == nullptr) errno = ENOMEM;
  return p;
}

HOOK void* memalign(size_t alignment, size_t size) {
  void* p = AllocateAligned(alignment, size, __builtin_return_address(0));
  if (p == nullptr) errno = ENOMEM;
  return p;
}

}  // extern "C"

HOOK void* operator new(size_t size) { return ThrowingNew(size, 0, __builtin_return_address(0)); }
HOOK void* operator new[](size_t size) { return ThrowingNew(size, 0, __builtin_return_address(0)); }
HOOK void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, __builtin_return_address(0));
}
HOOK void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, __builtin_return_address(0));
}
HOOK void* operator new(size_t size, std::align_val_t alignment) {
  return ThrowingNew(size, static_cast<size_t>(alignment), __builtin_return_address(0));
}
HOOK void* operator new[](size_t size, std::align_val_t alignment) {
  return ThrowingNew(size, static_cast<size_t>(alignment), __builtin_return_address(0));
}
HOOK void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(static_cast<size_t>(alignment), size, __builtin_return_address(0));
}
HOOK void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(static_cast<size_t>(alignment), size, __builtin_return_address(0));
}
HOOK void operator delete(void* p) noexcept { Release(p); }
HOOK void operator delete[](void* p) noexcept { Release(p); }
HOOK void operator delete(void* p, size_t) noexcept { Release(p); }
HOOK void operator delete[](void* p, size_t) noexcept { Release(p); }
HOOK void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
HOOK void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
HOOK void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
HOOK void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
HOOK void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
HOOK void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
HOOK void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
HOOK void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

namespace {

// ---- Test helpers ---------------------------------------------------------

int AddExemptObject(dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  if (name == nullptr) return 0;
  if (std::strstr(name, "libgomp") == nullptr && std::strstr(name, "libomp") == nullptr &&
      std::strstr(name, "ld-linux") == nullptr)
    return 0;
  for (int n = 0; n < info->dlpi_phnum && g_exempt_count < 8; ++n) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[n];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    g_exempt[g_exempt_count++] = {begin, begin + segment.p_memsz};
  }
  return 0;
}

// What one armed call did.
struct ArmedCall {
  bool threw_bad_alloc = false;
  std::string other_exception;  // type of any other exception
  long allocations = 0;
  long failed_number = 0;
  long peak_bytes = 0;  // most bytes live at once, counting from the call's start
  std::string out;
  std::string err;
};

// Blocks allocated while armed and not freed since; resets the table. Called
// once the objects a call wrote into (a resized output) are gone.
long TakeLiveBlocks() {
  EXPECT_FALSE(LOAD(g_table_overflow));
  const long live = LOAD(g_live_count);
  for (uintptr_t& slot : g_live) STORE(slot, uintptr_t{0});
  STORE(g_live_count, 0L);
  STORE(g_live_bytes, 0L);
  return live;
}

// Runs `call` armed, with allocation number `fail_at` failing (0: none).
template <typename Call>
ArmedCall RunArmed(Call&& call, long fail_at, bool fail_first_worker = false,
                   bool record_stdout = false) {
  ArmedCall result;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  STORE(g_count, 0L);
  STORE(g_failed_number, 0L);
  STORE(g_worker_allocations, 0L);
  STORE(g_fail_at, fail_at);
  STORE(g_fail_first_worker, fail_first_worker);
  STORE(g_record_stdout, record_stdout);
  STORE(g_peak_bytes, LOAD(g_live_bytes));
  STORE(g_armed, true);
  try {
    call();
  } catch (const std::bad_alloc&) {
    result.threw_bad_alloc = true;
  } catch (const std::exception& e) {
    result.other_exception = typeid(e).name();
  }
  STORE(g_armed, false);
  result.allocations = LOAD(g_count);
  result.failed_number = LOAD(g_failed_number);
  result.peak_bytes = LOAD(g_peak_bytes);
  STORE(g_fail_at, 0L);
  STORE(g_fail_first_worker, false);
  STORE(g_record_stdout, false);
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

// Deterministic values in [0, 1).
std::vector<float> Noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 16777216.0f;
  }
  return v;
}

// Every line Armadillo writes for a failed allocation, and nothing else.
bool OnlyOutOfMemoryMessages(const std::string& err) {
  size_t at = 0;
  while (at < err.size()) {
    if (err.compare(at, 8, "\nerror: ") != 0) return false;
    const size_t end = err.find('\n', at + 8);
    if (end == std::string::npos) return false;
    if (err.substr(at, end - at).find("out of memory") == std::string::npos) return false;
    at = end + 1;
  }
  return true;
}

class AllocationFailure : public testing::Test {
 protected:
  static void SetUpTestSuite() { dl_iterate_phdr(AddExemptObject, nullptr); }
  void SetUp() override {
    ASSERT_GT(g_exempt_count, 0) << "OpenMP runtime not found among the loaded objects";
    saved_threads_ = omp_get_max_threads();
    omp_set_num_threads(kThreads);
  }
  void TearDown() override { omp_set_num_threads(saved_threads_); }
  static constexpr int kThreads = 3;
  int saved_threads_ = 1;
};

// The driver on 9x8x7 noise at scales 1 and 3: the copy-in, the working
// volumes (slice tables included, since there are more than four slices),
// the per-call vector of the region, each scale's smoothing scratch volume,
// the heap vectors of the 19-tap kernel of scale 3 (the 7-tap kernel of
// scale 1 fits in Armadillo's local storage), and the per-voxel work arrays
// of the eigen-solver on every thread of each scale's region.
struct FrangiCall {
  static constexpr int kCols = 8, kRows = 9, kSlices = 7;
  static constexpr size_t kVoxels = size_t{kCols} * kRows * kSlices;
  std::vector<float> input = Noise(kVoxels, 7u);
  std::vector<float> response = std::vector<float>(kVoxels, 1234.5f);
  std::vector<float> scale = std::vector<float>(kVoxels, -6789.25f);

  void operator()() {
    Frangi(input.data(), kCols, kRows, kSlices, true, response.data(),
                                 scale.data(), 1.0f, 3.0f, 2.0f, 0.5f, 0.5f, 1.0f);
  }
};

TEST_F(AllocationFailure, FrangiSurvivesEveryFailedAllocation) {
  const FrangiCall pristine;
  // Warm up: thread pool, stream buffers, and the exception machinery.
  {
    FrangiCall warm;
    RunArmed(warm, 0);
    RunArmed([] { Frangi(nullptr, 0, 1, 1, true, nullptr, nullptr, 1, 1, 1,
                                               1, 1, 1); },
             0);
  }
  ASSERT_EQ(TakeLiveBlocks(), 0);

  FrangiCall counted;
  const ArmedCall reference = RunArmed(counted, 0, false, true);
  ASSERT_FALSE(reference.threw_bad_alloc);
  ASSERT_EQ(TakeLiveBlocks(), 0);
  ASSERT_EQ(reference.out, "Frangi@scale 1\nFrangi@scale 3\nDone\n");
  ASSERT_LT(reference.allocations, kMaxRecorded);
  // eig_sym's per-voxel work arrays on the worker threads are among the
  // counted ones; the library's own routine allocates nothing there.
  if (kWorkersAllocate) {
    ASSERT_GT(LOAD(g_worker_allocations), 0);
  } else {
    ASSERT_EQ(LOAD(g_worker_allocations), 0);
  }
  ASSERT_FALSE(SameBits(counted.response, pristine.response));
  const long n = reference.allocations;
  const std::vector<long> stdout_size(g_stdout_size_at, g_stdout_size_at + n + 1);

  long survived = 0;
  for (long k = 1; k <= n; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n));
    ArmedCall r;
    bool ok = true;
    {
      FrangiCall call;
      r = RunArmed(call, k);
      ASSERT_EQ(r.failed_number, k);
      ok &= SameBits(call.response, pristine.response) && SameBits(call.scale, pristine.scale) &&
            SameBits(call.input, pristine.input);
    }
    EXPECT_TRUE(ok) << "an output or the input changed";
    const long leaked = TakeLiveBlocks();
    EXPECT_EQ(leaked, 0);
    EXPECT_TRUE(r.threw_bad_alloc) << r.other_exception;
    // Exactly the progress lines written before the failed allocation.
    const std::string expected_out = reference.out.substr(0, static_cast<size_t>(stdout_size[k]));
    EXPECT_EQ(r.out, expected_out);
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    EXPECT_TRUE(OnlyOutOfMemoryMessages(r.err)) << r.err;
    ok &= leaked == 0 && r.threw_bad_alloc && r.out == expected_out &&
          OnlyOutOfMemoryMessages(r.err);
    survived += ok;
  }
  EXPECT_EQ(survived, n);
  // One more than the call makes: nothing fails and the result is complete.
  FrangiCall last;
  const ArmedCall r = RunArmed(last, n + 1);
  EXPECT_EQ(r.failed_number, 0);
  EXPECT_TRUE(SameBits(last.response, counted.response));
  EXPECT_TRUE(SameBits(last.scale, counted.scale));
  std::printf("ComputeFrangiResponseFromRaw: %ld allocation points failed, %ld survived "
              "(%ld on worker threads)\n",
              n, survived, LOAD(g_worker_allocations));
}

#if defined(VASCULON_WORKERS_ALLOCATE)
// Only where the workers allocate at all (see the file comment).
TEST_F(AllocationFailure, FrangiFailureOnWorkerThreadReachesCaller) {
  const FrangiCall pristine;
  FrangiCall warm;
  RunArmed(warm, 0);
  ASSERT_EQ(TakeLiveBlocks(), 0);
  for (int repeat = 0; repeat < 20; ++repeat) {
    ArmedCall r;
    {
      FrangiCall call;
      r = RunArmed(call, 0, true);
      ASSERT_NE(r.failed_number, 0) << "no allocation was made on a worker thread";
      EXPECT_TRUE(SameBits(call.response, pristine.response));
      EXPECT_TRUE(SameBits(call.scale, pristine.scale));
    }
    EXPECT_EQ(TakeLiveBlocks(), 0);
    EXPECT_TRUE(r.threw_bad_alloc) << r.other_exception;
    // The first worker allocation is in the region of scale 1 or of scale 3.
    EXPECT_TRUE(r.out == "Frangi@scale 1\n" || r.out == "Frangi@scale 1\nFrangi@scale 3\n")
        << r.out;
    EXPECT_NE(r.err.find("\nerror: arma::memory::acquire(): out of memory\n"), std::string::npos)
        << r.err;
  }
  // The library still works afterwards.
  FrangiCall after;
  const ArmedCall r = RunArmed(after, 0);
  EXPECT_FALSE(r.threw_bad_alloc);
  EXPECT_TRUE(SameBits(after.response, warm.response));
}
#endif

// The driver's peak heap: the private copy of the input, the running maximum,
// the best scale, the smoothed volume, the scale's responses and the
// smoothing's scratch volume, 4 bytes per voxel each, plus each volume's
// table of slice pointers and a few small blocks (the kernel vectors, the
// per-thread exception slots, the slice views of the face fill and the
// solver's work arrays). A seventh volume anywhere exceeds it.
TEST_F(AllocationFailure, FrangiPeakHeapIsSixVolumes) {
  constexpr long kVolumes = 6;
  constexpr long kSmallBlocks = 8 * 1024;
  struct Extents {
    int n_cols, n_rows, n_slices;
  };
  for (const Extents e : {Extents{24, 32, 28}, Extents{41, 37, 19}, Extents{60, 50, 40}}) {
    SCOPED_TRACE(testing::Message() << e.n_rows << "x" << e.n_cols << "x" << e.n_slices);
    const size_t voxels = size_t{1} * e.n_cols * e.n_rows * e.n_slices;
    const std::vector<float> input = Noise(voxels, 5u);
    std::vector<float> copy = input, response(voxels), scale(voxels);
    // Scales 0 (a copy, no kernel), 2 and 4 (13 and 25 taps, on the heap).
    auto call = [&] {
      Frangi(copy.data(), e.n_cols, e.n_rows, e.n_slices, true,
                                   response.data(), scale.data(), 0.0f, 4.0f, 2.0f, 0.5f, 0.5f,
                                   1.0f);
    };
    RunArmed(call, 0);
    ASSERT_EQ(TakeLiveBlocks(), 0);
    const ArmedCall r = RunArmed(call, 0);
    ASSERT_FALSE(r.threw_bad_alloc) << r.other_exception;
    ASSERT_EQ(r.out, "Frangi@scale 0\nFrangi@scale 2\nFrangi@scale 4\nDone\n");
    EXPECT_EQ(TakeLiveBlocks(), 0);
    const long volume_bytes = static_cast<long>(voxels * sizeof(float));
    const long slice_tables = kVolumes * e.n_slices * static_cast<long>(sizeof(void*));
    EXPECT_GE(r.peak_bytes, kVolumes * volume_bytes);
    EXPECT_LE(r.peak_bytes, kVolumes * volume_bytes + slice_tables + kSmallBlocks);
    std::printf("%dx%dx%d: peak heap %ld bytes, %.3f per voxel, %ld beyond six volumes\n",
                e.n_rows, e.n_cols, e.n_slices, r.peak_bytes,
                static_cast<double>(r.peak_bytes) / static_cast<double>(voxels),
                r.peak_bytes - kVolumes * volume_bytes);
  }
}

// SmoothVolumeWithGaussian at sigma 3 (19 taps, so the kernel vectors are on
// the heap) on 20x21x22 noise: every axis has an interior.
struct SmoothCall {
  enum class Output { kSameExtents, kOtherExtents, kInputItself };
  Output mode;
  arma::Cube<float> input;
  arma::Cube<float> output;

  explicit SmoothCall(Output m) : mode(m), input(20, 21, 22), output() {
    const std::vector<float> v = Noise(input.n_elem, 11u);
    std::memcpy(input.memptr(), v.data(), v.size() * sizeof(float));
    if (mode == Output::kSameExtents) output.set_size(20, 21, 22);
    if (mode == Output::kOtherExtents) output.set_size(3, 4, 5);
    output.fill(-42.0f);
  }
  arma::Cube<float>& Target() { return mode == Output::kInputItself ? input : output; }
  void operator()() {
    SmoothVolumeWithGaussian(input, mode == Output::kInputItself ? input : output, 3.0f);
  }
};

// The column pass alone: each row-line of the volume smoothed as a 1xCx1
// volume, on which the row and slice passes are copies.
arma::Cube<float> ColumnPass(const arma::Cube<float>& input, float sigma) {
  arma::Cube<float> result(input.n_rows, input.n_cols, input.n_slices);
  for (arma::uword k = 0; k < input.n_slices; ++k)
    for (arma::uword i = 0; i < input.n_rows; ++i) {
      arma::Cube<float> line(1, input.n_cols, 1), smoothed;
      for (arma::uword j = 0; j < input.n_cols; ++j) line(0, j, 0) = input(i, j, k);
      SmoothVolumeWithGaussian(line, smoothed, sigma);
      for (arma::uword j = 0; j < input.n_cols; ++j) result(i, j, k) = smoothed(0, j, 0);
    }
  return result;
}

TEST_F(AllocationFailure, SmoothingSurvivesEveryFailedAllocation) {
  for (const auto mode : {SmoothCall::Output::kSameExtents, SmoothCall::Output::kOtherExtents,
                          SmoothCall::Output::kInputItself}) {
    SCOPED_TRACE("output mode " + std::to_string(static_cast<int>(mode)));
    const SmoothCall pristine(mode);
    const arma::Cube<float> column_pass = ColumnPass(pristine.input, 3.0f);
    const arma::Cube<float>& before =
        mode == SmoothCall::Output::kInputItself ? pristine.input : pristine.output;
    {
      SmoothCall warm(mode);
      RunArmed(warm, 0);
    }
    ASSERT_EQ(TakeLiveBlocks(), 0);
    SmoothCall counted(mode);
    const ArmedCall reference = RunArmed(counted, 0);
    ASSERT_FALSE(reference.threw_bad_alloc);
    // Only a resized output keeps what the call allocated: its storage and
    // its slice table.
    EXPECT_EQ(TakeLiveBlocks(), mode == SmoothCall::Output::kOtherExtents ? 2 : 0);
    const long n = reference.allocations;
    ASSERT_GE(n, 5);  // three kernel vectors, the scratch volume and its slice table

    long survived = 0, column_pass_seen = 0;
    for (long k = 1; k <= n; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n));
      ArmedCall r;
      bool ok = true;
      {
        SmoothCall call(mode);
        r = RunArmed(call, k);
        ASSERT_EQ(r.failed_number, k);
        if (mode != SmoothCall::Output::kInputItself) ok &= SameBits(call.input, pristine.input);
        // The target keeps its contents, or holds the column pass's result
        // when the scratch volume could not be made. An output of other
        // extents may instead be left empty, or with the input's extents and
        // unspecified contents, by a failed resize.
        const arma::Cube<float>& target = call.Target();
        const bool untouched = SameBits(target, before);
        const bool after_columns = SameBits(target, column_pass);
        const bool resized =
            mode == SmoothCall::Output::kOtherExtents &&
            (target.n_elem == 0 ||
             (target.n_rows == pristine.input.n_rows && target.n_cols == pristine.input.n_cols &&
              target.n_slices == pristine.input.n_slices));
        ok &= untouched || after_columns || resized;
        column_pass_seen += after_columns;
      }
      EXPECT_TRUE(ok) << "the input changed, or the output holds neither its old contents nor "
                         "the column pass";
      const long leaked = TakeLiveBlocks();
      EXPECT_EQ(leaked, 0);
      EXPECT_TRUE(r.threw_bad_alloc) << r.other_exception;
      EXPECT_TRUE(OnlyOutOfMemoryMessages(r.err)) << r.err;
      EXPECT_EQ(r.out, "");
      ok &= leaked == 0 && r.threw_bad_alloc && OnlyOutOfMemoryMessages(r.err) && r.out.empty();
      survived += ok;
    }
    EXPECT_EQ(survived, n);
    EXPECT_GE(column_pass_seen, 1);
    SmoothCall last(mode);
    EXPECT_EQ(RunArmed(last, n + 1).failed_number, 0);
    EXPECT_TRUE(SameBits(last.Target(), counted.Target()));
    std::printf("SmoothVolumeWithGaussian (output mode %d): %ld allocation points failed, %ld "
                "survived\n",
                static_cast<int>(mode), n, survived);
  }
}

}  // namespace
