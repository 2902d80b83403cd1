// The two native libraries the engine rests on are found, linked and working: the
// work-stealing pool runs and propagates exceptions, FFTW transforms.
#include <fftw3.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "common/pool.hpp"

int main() {
  using namespace quorvalen;

  std::vector<int> hits(10000, 0);
  pool::parallel_for(hits.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) hits[i] += 1;
  });
  bool all_once = true;
  for (int h : hits) all_once = all_once && h == 1;
  CHECK(all_once);
  CHECK(pool::concurrency() >= 1);

  bool caught = false;
  try {
    pool::parallel_for(1000, 1, [&](std::size_t b, std::size_t) {
      if (b <= 500) throw std::logic_error("worker failure");
    });
  } catch (const std::logic_error&) {
    caught = true;
  }
  CHECK(caught);

  std::atomic<int> both{0};
  pool::fork_join([&] { both += 1; }, [&] { both += 2; });
  CHECK(both == 3);

  // A length-8 forward DFT of a unit impulse at 1: exp(-2 pi i k / 8).
  const int n = 8;
  std::vector<fftw_complex> buf(n);
  fftw_plan plan = fftw_plan_dft_1d(n, buf.data(), buf.data(), FFTW_FORWARD, FFTW_ESTIMATE);
  for (auto& z : buf) z[0] = z[1] = 0.0;
  buf[1][0] = 1.0;
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  double err = 0.0;
  for (int k = 0; k < n; ++k) {
    const double ang = -2.0 * M_PI * k / n;
    err = std::fmax(err, std::hypot(buf[k][0] - std::cos(ang), buf[k][1] - std::sin(ang)));
  }
  CHECK(err < 1e-15);
  return TEST_EXIT_CODE();
}
