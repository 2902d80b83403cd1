#include "common/pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace quorvalen::pool {
namespace {

tbb::task_arena& process_pool() {
  // Automatic concurrency honours the process's CPU affinity mask at creation.
  static tbb::task_arena arena(tbb::task_arena::automatic);
  return arena;
}

bool on_pool_thread() {
  return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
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
