// FFTs on FFTW3 with per-thread plan caches, and the spectral helpers.
//
// FFTW's planner (plan creation and destruction, and the twiddle tables the plans share)
// is not thread-safe, so both happen under one process-wide mutex; executing a finished
// plan is thread-safe and runs without a lock. Plans are made with FFTW_ESTIMATE, which
// neither measures nor writes any array, on a scratch buffer of their own, with
// FFTW_UNALIGNED, so that one plan serves every caller buffer (new-array execution) and
// the bits never depend on where a buffer sits in memory, and with FFTW_NO_SIMD: FFTW
// picks its vector codelets by processor, and those round differently, so without it the
// same call would give other bits on another machine (the scalar codelets cost about 20%
// at 2^20 points, where the transform is bound by memory).
//
// FFTW's allocator ends the process when an allocation fails, and both planning and some
// plans' execution allocate (twiddle tables, buffers). Each is therefore preceded by a
// check that the memory it may take is there (ensure_headroom), so that exhausted memory
// is a std::bad_alloc on our side instead.
#include "stieltjes/grids/fftplan.hpp"

#include <fftw3.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/headroom.hpp"
#include "common/invariant.hpp"

namespace quorvalen::stieltjes {
namespace {

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<std::uint64_t>& live_plans() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

// Bounds, with room to spare, of what FFTW allocates at once for a transform of n points
// (measured with this library's plans up to 2^22 points: planning with FFTW_ESTIMATE peaks
// at about 2 MB, the execution of a plan that buffers at about the size of the data).
std::size_t planning_bytes(std::uint64_t n) {
  return static_cast<std::size_t>(n) * sizeof(fftw_complex) + (std::size_t{2} << 20);
}
std::size_t execution_bytes(std::uint64_t n) {
  return static_cast<std::size_t>(n) * sizeof(fftw_complex) + (std::size_t{256} << 10);
}

// One FFTW plan, owned: no copies (a copy would destroy the plan twice).
class Plan {
 public:
  Plan(std::uint64_t n, FftDirection direction) : n_(n) {
    QV_ASSERT(n <= static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 16,
              "FFT length too large");
    std::unique_ptr<fftw_complex, FftwFree> scratch(
        static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n))));
    if (!scratch) throw std::bad_alloc();
    fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
    const int sign = direction == FftDirection::forward ? FFTW_FORWARD : FFTW_BACKWARD;
    {
      const std::lock_guard<std::mutex> lock(planner_mutex());
      ensure_headroom(planning_bytes(n));
      plan_ = fftw_plan_guru64_dft(1, &dim, 0, nullptr, scratch.get(), scratch.get(), sign,
                                   FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_NO_SIMD);
      if (plan_) live_plans().fetch_add(1);
    }
    QV_ASSERT(plan_ != nullptr, "FFTW could not plan a transform");
  }
  ~Plan() {
    const std::lock_guard<std::mutex> lock(planner_mutex());
    fftw_destroy_plan(plan_);
    live_plans().fetch_sub(1);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  void execute(Cplx* data) const {
    ensure_headroom(execution_bytes(n_));
    auto* z = reinterpret_cast<fftw_complex*>(data);
    fftw_execute_dft(plan_, z, z);
  }

 private:
  std::uint64_t n_;
  fftw_plan plan_ = nullptr;
};

class PlanCache {
 public:
  PlanCache() { planner_mutex(); }  // the mutex must outlive every cache
  const Plan& get(std::uint64_t n, FftDirection direction) {
    const Key key{n, static_cast<std::uint8_t>(direction)};
    auto it = plans_.find(key);
    if (it == plans_.end()) it = plans_.try_emplace(key, n, direction).first;
    return it->second;
  }
  std::size_t size() const { return plans_.size(); }

 private:
  using Key = std::pair<std::uint64_t, std::uint8_t>;
  std::map<Key, Plan> plans_;
};

// Each thread's cache hangs on a thread key, not on thread_local: glibc makes a loaded
// module's thread_local storage (and registers its destructor) on a thread's first use and
// ends the process if it cannot, while here a shortfall is std::bad_alloc. The key's
// destructor drops the cache when its thread ends.
pthread_key_t cache_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    const int rc = pthread_key_create(
        &k, [](void* cache) { std::unique_ptr<PlanCache>(static_cast<PlanCache*>(cache)); });
    if (rc == ENOMEM) throw std::bad_alloc();
    QV_ASSERT(rc == 0, "no thread key left for the FFT plan caches");
    return k;
  }();
  return key;
}

PlanCache* existing_thread_cache() {
  return static_cast<PlanCache*>(pthread_getspecific(cache_key()));
}

PlanCache& thread_cache() {
  if (PlanCache* cache = existing_thread_cache()) return *cache;
  auto cache = std::make_unique<PlanCache>();
  if (pthread_setspecific(cache_key(), cache.get()) != 0) throw std::bad_alloc();
  return *cache.release();
}

}  // namespace

static_assert(sizeof(Cplx) == sizeof(fftw_complex), "Cplx must match FFTW's complex layout");

void fft_in_place(std::span<Cplx> buffer, FftDirection direction) {
  if (buffer.empty()) return;
  thread_cache().get(buffer.size(), direction).execute(buffer.data());
}

SplitSpectrum split_packed_spectrum(std::span<const Cplx> z) {
  const std::size_t n = z.size();
  SplitSpectrum out{std::vector<Cplx>(n), std::vector<Cplx>(n)};
  for (std::size_t k = 0; k < n; ++k) {
    const Cplx zk = z[k];
    const Cplx zm = z[k == 0 ? 0 : n - k];
    out.x[k] = Cplx{(zk.re + zm.re) / 2.0, (zk.im - zm.im) / 2.0};
    out.y[k] = Cplx{(zk.im + zm.im) / 2.0, -((zk.re - zm.re) / 2.0)};
  }
  return out;
}

std::vector<Cplx> multiply_spectrum(std::span<const Cplx> a, std::span<const Cplx> b,
                                    std::span<const Cplx> c) {
  QV_ASSERT(b.size() >= a.size() && c.size() >= a.size(),
            "multiply_spectrum needs b and c at least as long as a");
  // t = b + i*c, then a*t. The real and the imaginary parts go in separate passes: with
  // both in one loop body GCC's vectoriser pairs them into fused multiply-add/subtract
  // instructions even under -ffp-contract=off, which would change the bits by level.
  std::vector<Cplx> out(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double tre = b[k].re - c[k].im;
    const double tim = b[k].im + c[k].re;
    out[k].re = a[k].re * tre - a[k].im * tim;
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double tre = b[k].re - c[k].im;
    const double tim = b[k].im + c[k].re;
    out[k].im = a[k].re * tim + a[k].im * tre;
  }
  return out;
}

std::size_t fft_thread_plan_count() {
  const PlanCache* cache = existing_thread_cache();
  return cache ? cache->size() : 0;
}

std::uint64_t fft_live_plan_count() { return live_plans().load(); }

std::uint64_t to_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::uint64_t next_power_of_two(std::uint64_t target) {
  std::uint64_t n = 1;
  while (n < target) n <<= 1;
  return n;
}

}  // namespace quorvalen::stieltjes
