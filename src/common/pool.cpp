#include "common/pool.hpp"

#include <pthread.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>

#include "common/headroom.hpp"
#include "common/invariant.hpp"

namespace quorvalen::pool {
namespace {

// Beyond its stack, what a new thread needs to start: guard page, thread descriptor,
// TBB's per-thread data, the thread-local storage of the loaded libraries.
constexpr std::size_t kThreadStartBytes = std::size_t{1} << 20;
// The address space glibc reserves for a thread's malloc arena on the thread's first
// allocation (64 MiB on 64-bit; twice that while it aligns a new one).
constexpr std::size_t kMallocArenaBytes = std::size_t{64} << 20;
// The arena and TBB's own structures behind it.
constexpr std::size_t kArenaBytes = std::size_t{4} << 20;
// How long a pool that could not get all its threads waits before it asks again.
constexpr auto kRetryInterval = std::chrono::milliseconds(100);

// The mark of the threads inside the arena (a thread key, not thread_local: glibc makes a
// loaded module's thread_local storage on a thread's first use and ends the process if it
// cannot).
class ThreadKey {
 public:
  ThreadKey() {
    const int rc = pthread_key_create(&key_, nullptr);
    if (rc == ENOMEM) throw std::bad_alloc();
    QV_ASSERT(rc == 0, "no thread key left for the thread pool");
  }
  ~ThreadKey() { pthread_key_delete(key_); }
  ThreadKey(const ThreadKey&) = delete;
  ThreadKey& operator=(const ThreadKey&) = delete;
  pthread_key_t get() const { return key_; }

 private:
  pthread_key_t key_{};
};

// The threads are the pool's own, made on the calling thread, where a refused thread is
// an error code. (TBB starts its workers as work arrives, most of them from other workers,
// where a failed thread creation ends the process.) So every slot of the arena is reserved
// for threads that join it, and TBB starts no worker: each thread of the pool joins the
// arena for good and waits there, taking its work as it comes and sleeping while there is
// none; a caller joins for its call. TBB would hand a caller that finds no free slot to
// the arena as queued work, and start a worker for that, so the callers come in through
// T tickets to the T slots beside the pool's T - 1.
struct Pool {
  explicit Pool(std::size_t hardware_threads)
      : threads(hardware_threads),
        stack(tbb::global_control::active_value(tbb::global_control::thread_stack_size)),
        arena(static_cast<int>(2 * threads - 1), static_cast<unsigned>(2 * threads - 1)),
        callers(static_cast<std::ptrdiff_t>(threads)) {
    arena.initialize();
  }

  const std::size_t threads;  // T, the hardware threads: the pool's T - 1 and a caller
  const std::size_t stack;    // TBB's stack size for its threads, by which it plans depth
  const ThreadKey inside;     // set on a thread while it is in the arena
  tbb::task_arena arena;
  std::counting_semaphore<> callers;
  std::atomic<std::size_t> members{0};  // the pool's own threads, started and not ended
  std::atomic<unsigned> arriving{0};    // threads made and not yet in the arena (or ended)
  std::mutex growing;
  std::chrono::steady_clock::time_point next_growth{};  // guarded by growing
};

std::atomic<Pool*> the_pool{nullptr};

bool on_pool_thread() {
  const Pool* pool = the_pool.load(std::memory_order_acquire);
  return pool != nullptr && pthread_getspecific(pool->inside.get()) != nullptr;
}

void* member_main(void* arg) noexcept {
  Pool& pool = *static_cast<Pool*>(arg);
  // glibc makes libstdc++'s per-thread exception state on the thread's first throw, and
  // ends the process if memory is short by then: make it now, the room was checked.
  prepare_exception_state();
  bool arrived = false;
  const auto arrive = [&] {
    arrived = true;
    pool.arriving.fetch_sub(1, std::memory_order_release);
    pool.arriving.notify_all();
  };
  if (pthread_setspecific(pool.inside.get(), &pool) == 0) {
    try {
      pool.arena.execute([&] {
        // A group of its own that nothing else can cancel, held open by a task never run.
        tbb::task_group_context own(tbb::task_group_context::isolated);
        tbb::task_group group(own);
        const tbb::task_handle never = group.defer([] {});
        arrive();
        group.wait();
      });
    } catch (...) {
      // TBB could not take the thread in (its per-thread data): the pool is one smaller.
    }
  }
  pool.members.fetch_sub(1, std::memory_order_relaxed);
  if (!arrived) arrive();
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() : ok_(pthread_attr_init(&attr_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  const pthread_attr_t* detached(std::size_t stack) {
    if (!ok_ || pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED) != 0 ||
        pthread_attr_setstacksize(&attr_, stack) != 0)
      return nullptr;
    return &attr_;
  }

 private:
  pthread_attr_t attr_;
  bool ok_;
};

// One more thread for the pool, unless the system refuses it or the memory for its stack,
// start-up and malloc arena is not there (glibc ends the process when a thread's start-up
// runs out of memory).
bool add_member(Pool& pool) {
  try {
    ensure_headroom(pool.stack + kThreadStartBytes, kMallocArenaBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ThreadAttributes attributes;
  const pthread_attr_t* attr = attributes.detached(pool.stack);
  if (attr == nullptr) return false;
  pool.members.fetch_add(1, std::memory_order_relaxed);
  pool.arriving.fetch_add(1, std::memory_order_relaxed);
  pthread_t id;
  if (pthread_create(&id, attr, member_main, &pool) != 0) {
    pool.arriving.fetch_sub(1, std::memory_order_relaxed);
    pool.members.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Makes the missing threads, one at a time until one is refused, and waits until they are
// in the arena: what a thread takes to start (its malloc arena, TBB's per-thread data) is
// then taken before the call's own work. A pool that did not get them all asks again on a
// call after kRetryInterval, so that small calls under a cap do not pay for refusals; one
// caller grows the pool at a time, the others go on without.
void grow(Pool& pool) {
  const std::size_t wanted = pool.threads - 1;
  if (pool.members.load(std::memory_order_relaxed) >= wanted) return;
  const std::unique_lock<std::mutex> lock(pool.growing, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < pool.next_growth) return;
  while (pool.members.load(std::memory_order_relaxed) < wanted) {
    if (!add_member(pool)) {
      pool.next_growth = now + kRetryInterval;
      break;
    }
  }
  for (unsigned n; (n = pool.arriving.load(std::memory_order_acquire)) != 0;)
    pool.arriving.wait(n, std::memory_order_acquire);
}

// The pool for a thread outside it: made on first use, then grown where it is short.
Pool& outside_pool() {
  static std::mutex starting;
  Pool* pool = the_pool.load(std::memory_order_acquire);
  if (pool == nullptr) {
    const std::lock_guard<std::mutex> lock(starting);
    pool = the_pool.load(std::memory_order_relaxed);
    if (pool == nullptr) {
      ensure_headroom(kArenaBytes);
      // Automatic concurrency honours the process's CPU affinity mask at creation.
      const auto threads =
          static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
      // Kept to the end of the process: its threads never leave the arena, and at exit a
      // daemon thread may still be inside a call.
      pool = std::make_unique<Pool>(threads).release();
      the_pool.store(pool, std::memory_order_release);
    }
  }
  grow(*pool);
  return *pool;
}

// A caller's stay in the arena: its ticket, and the mark that nested calls run in place.
class Visit {
 public:
  explicit Visit(Pool& pool) : pool_(pool) {
    pool_.callers.acquire();
    if (pthread_setspecific(pool_.inside.get(), &pool_) != 0) {
      pool_.callers.release();
      throw std::bad_alloc();
    }
  }
  ~Visit() {
    pthread_setspecific(pool_.inside.get(), nullptr);
    pool_.callers.release();
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

 private:
  Pool& pool_;
};

template <class F>
void run_on_pool(F&& f) {
  if (on_pool_thread()) {
    f();
    return;
  }
  Pool& pool = outside_pool();
  const Visit visit(pool);
  pool.arena.execute(f);
}

}  // namespace

std::size_t concurrency() {
  const Pool& pool = on_pool_thread() ? *the_pool.load(std::memory_order_acquire) : outside_pool();
  return pool.members.load(std::memory_order_relaxed) + 1;
}

void parallel_for(std::size_t n, std::size_t grain,
                  FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  run_on_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

void fork_join(FunctionRef<void()> left, FunctionRef<void()> right) {
  run_on_pool([&] {
    tbb::task_group group;
    group.run([&] { right(); });
    try {
      left();
    } catch (...) {
      // The right half may still be running on another thread and reads our frame.
      group.wait();
      throw;
    }
    group.wait();
  });
}

}  // namespace quorvalen::pool
