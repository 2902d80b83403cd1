#include "common/pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/headroom.hpp"

namespace quorvalen::pool {
namespace {

bool on_pool_thread() {
  return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
}

// Beyond its stack, what a new worker needs to start: guard page, thread descriptor,
// TBB's per-thread data, the thread-local storage of the loaded libraries.
constexpr std::size_t kWorkerStartBytes = std::size_t{1} << 20;
// The address space glibc reserves for a thread's malloc arena on the thread's first
// allocation (64 MiB on 64-bit; twice that while it aligns a new one).
constexpr std::size_t kMallocArenaBytes = std::size_t{64} << 20;
// The arena and TBB's own structures behind it.
constexpr std::size_t kArenaBytes = std::size_t{4} << 20;

// Every thread that enters the pool's arena makes its exception state on entry, before
// any work reaches it: a worker's first exception (std::bad_alloc) would otherwise make
// it, and glibc ends the process when that fails.
class ExceptionStateObserver final : public tbb::task_scheduler_observer {
 public:
  explicit ExceptionStateObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  ~ExceptionStateObserver() override { observe(false); }
  ExceptionStateObserver(const ExceptionStateObserver&) = delete;
  ExceptionStateObserver& operator=(const ExceptionStateObserver&) = delete;
  void on_scheduler_entry(bool) override { prepare_exception_state(); }
};

struct Pool {
  explicit Pool(int concurrency) : arena(concurrency) {}
  tbb::task_arena arena;
  std::optional<ExceptionStateObserver> observer;  // declared after the arena it watches
};

// Every worker of the pool is started here, on the first parallel call, before any work
// reaches it. Left to itself, TBB starts workers as work arrives, most of them from other
// workers, where a failed thread creation ends the process; and glibc allocates a
// library's thread-local storage on a thread's first use of it (libstdc++'s on the first
// exception thrown there) and ends the process if it cannot. So the memory for the arena
// and for every worker's stack, start-up and malloc arena is checked first; then each
// worker joins through a start-up task (the observer sets up its exception state as it
// enters) and waits until all have come. A failure on the way is std::bad_alloc on the
// calling thread; the half-made arena is dropped (TBB cannot retry the initialisation of
// an arena whose first one threw) and the next call starts again.
std::unique_ptr<Pool> start_pool() {
  const std::size_t workers =
      static_cast<std::size_t>(std::max(tbb::info::default_concurrency() - 1, 0));
  const std::size_t stack =
      tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  // The workers' malloc arenas take address space while other workers are still being
  // made, so they are counted as well (one more for the double reservation of the last).
  ensure_headroom(kArenaBytes + workers * (stack + kWorkerStartBytes),
                  (workers + 1) * kMallocArenaBytes);
  // Automatic concurrency honours the process's CPU affinity mask at creation. (Passed as a
  // copy: TBB declares the constant without defining it.)
  const int concurrency = tbb::task_arena::automatic;
  auto pool = std::make_unique<Pool>(concurrency);
  pool->arena.initialize();
  pool->observer.emplace(pool->arena);
  const int slots = pool->arena.max_concurrency();
  std::atomic<int> arrived{0};
  pool->arena.execute([&] {
    tbb::parallel_for(
        0, slots, 1,
        [&](int) {
          arrived.fetch_add(1);
          // Workers held back by a concurrency limit set elsewhere are not waited for.
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (arrived.load() < slots && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
  return pool;
}

tbb::task_arena& process_pool() {
  static std::unique_ptr<Pool> owner;
  static std::atomic<tbb::task_arena*> pool{nullptr};
  static std::mutex starting;
  if (tbb::task_arena* arena = pool.load(std::memory_order_acquire)) return *arena;
  const std::lock_guard<std::mutex> lock(starting);
  if (tbb::task_arena* arena = pool.load(std::memory_order_relaxed)) return *arena;
  owner = start_pool();
  pool.store(&owner->arena, std::memory_order_release);
  return owner->arena;
}

template <class F>
void run_on_pool(F&& f) {
  if (on_pool_thread()) {
    f();
  } else {
    process_pool().execute(f);
  }
}

}  // namespace

std::size_t concurrency() {
  const int t = on_pool_thread() ? tbb::this_task_arena::max_concurrency()
                                 : process_pool().max_concurrency();
  return t > 0 ? static_cast<std::size_t>(t) : 1;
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
      // The right half may still be running on another worker and reads our frame.
      group.wait();
      throw;
    }
    group.wait();
  });
}

}  // namespace quorvalen::pool
