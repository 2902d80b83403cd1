// Exceptions from the numeric code reach the caller: from the copy of a multiversioned
// function that the processor runs (called through multiversioned() from its own file, and
// from another copy), and from the tasks of the thread pool.
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "check.hpp"
#include "common/multiversion.hpp"
#include "common/pool.hpp"

using quorvalen::multiversioned;

namespace {

// More doubles than any process can allocate.
constexpr std::size_t kHuge = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double) / 2;

QV_MULTIVERSION std::size_t allocate(std::size_t n) {
  std::vector<double> v(n, 1.0);
  return v.size();
}

QV_MULTIVERSION std::size_t allocate_twice(std::size_t n) {
  std::vector<double> first(8, 2.0);
  return first.size() + multiversioned(allocate)(n);
}

// True if f throws std::bad_alloc; the caller's frame has objects to destroy on the way.
template <class F>
bool bad_alloc_reaches_the_caller(F&& f) {
  try {
    std::vector<int> frame(16, 3);
    f();
    return frame.empty();
  } catch (const std::bad_alloc&) {
    return true;
  }
}

}  // namespace

int main() {
  using namespace quorvalen;
  CHECK(multiversioned(allocate)(100) == 100);
  CHECK(bad_alloc_reaches_the_caller([] { multiversioned(allocate)(kHuge); }));
  CHECK(bad_alloc_reaches_the_caller([] { multiversioned(allocate_twice)(kHuge); }));
  CHECK(bad_alloc_reaches_the_caller([] {
    pool::parallel_for(256, 1, [](std::size_t begin, std::size_t) {
      if (begin == 200) multiversioned(allocate)(kHuge);
    });
  }));
  CHECK(bad_alloc_reaches_the_caller(
      [] { pool::fork_join([] {}, [] { multiversioned(allocate)(kHuge); }); }));
  CHECK(bad_alloc_reaches_the_caller(
      [] { pool::fork_join([] { multiversioned(allocate)(kHuge); }, [] {}); }));
  // The pool goes on after its tasks failed.
  std::vector<int> hits(1000, 0);
  pool::parallel_for(hits.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) hits[i] += 1;
  });
  CHECK(std::vector<int>(1000, 1) == hits);
  return TEST_EXIT_CODE();
}
