// Exact blocked kernels: the serial symmetric and windowed sums, the
// parallel tiled and per-query sums, and their collectors.
#include <algorithm>
#include <cmath>
#include <utility>

#include "common/invariant.hpp"
#include "common/pool.hpp"
#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"

namespace quorvalen::stieltjes {
namespace {

using kernels::QueryKind;

// Queries per piece of the pool's iteration, enough for the eight-lane groups.
constexpr std::size_t kQueryGrain = 16;
// Rows per tile of tiled_rows and per block of the shared kernels; chunk and super-block sizes are
// multiples of it, so only the last tile of a chunk can be short.
constexpr std::size_t kTileRows = 32;
// Run length of sum_windowed when no window chunk is asked for; it groups the scatter loop and
// never changes a sum.
constexpr std::uint64_t kDefaultRun = 64;
// From this many values on, the parallel all-pairs sums at the eigenvalues share each
// pair's weight between its two targets; below, the waves are too short to pay for their
// synchronisation and every target computes its own weights.
constexpr std::size_t kSharedFrom = 4000;
// The shared waves cut the values into about 32 super-blocks per thread, of at least 128
// values: the many waves in the middle then balance well, and each wave's work stays
// well above the cost of its synchronisation.
constexpr std::size_t kSuperPerThread = 32;
// A super-block spans at least four tiles (128 values): with p = 10000 and 8 threads, blocks = 313
// and target = 256, so ceil(313/256) = 2 is raised to 4, giving super = 128 and ns = 79.
constexpr std::size_t kMinSuperBlocks = 4;

// A NaN or infinite part in either sum sends that value to the wide-range path.
bool finite_pair(double re, double im) { return std::isfinite(re) && std::isfinite(im); }

// Rows [begin, end) of the sums at the eigenvalues over all of them, in the wide range,
// wherever the double sums are not finite or may have lost a term (everywhere when `all`
// is set).
void mend_all_pairs(std::span<const double> values, double eta, const kernels::Reach& reach,
                    SumPair& s, std::size_t begin, std::size_t end, bool all) {
  // Only rows [begin, end) are written, so parallel callers can mend disjoint row ranges without
  // sharing writes.
  for (std::size_t k = begin; k < end; ++k) {
    if (!all && finite_pair(s.re[k], s.im[k]) && !kernels::loses_terms(reach, values[k]))
      continue;
    // The wide sum runs over all p sources, the value itself included, and replaces the row rather
    // than adding to it.
    const Cplx c = kernels::wide_sum_at(values[k], values.data(), 0, values.size(), eta);
    s.re[k] = c.re;
    s.im[k] = c.im;
  }
}

std::vector<Cplx> par_query_sums(QueryKind kind, std::span<const double> queries,
                                 std::span<const double> sources, double eta, double h) {
  // Queries count as the spectrum's own values only when both spans share data pointer and size;
  // equal contents in other storage take the per-query path.
  const bool at_the_values =
      queries.data() == sources.data() && queries.size() == sources.size();
  // Only the fused and naive kinds have a shared all-pairs kernel; windowed kinds always run per
  // query.
  if (at_the_values && queries.size() >= kSharedFrom &&
      (kind == QueryKind::fused || kind == QueryKind::naive)) {
    // Fused maps to the plain shared kernel because both sum the bare weights and multiply by eta
    // once at the end.
    const auto shared =
        kind == QueryKind::fused ? kernels::SharedKind::plain : kernels::SharedKind::naive;
    return kernels::join_pairs(
        kernels::shared_sums(shared, queries.data(), queries.size(), eta, true));
  }
  std::vector<Cplx> out(queries.size());
  // One reach is computed for all queries and shared by every piece instead of per piece.
  const kernels::Reach reach =
      kernels::query_reach(kind, sources.data(), sources.size(), eta, h);
  // Each piece writes only its own slice of out, so results stay in query order however the pieces
  // are scheduled.
  pool::parallel_for(queries.size(), kQueryGrain, [&](std::size_t begin, std::size_t end) {
    kernels::query_sums(kind, queries.data() + begin, end - begin, sources.data(),
                        sources.size(), eta, h, reach, out.data() + begin);
  });
  return out;
}

QueryKind kind_of(StieltjesMethod method, const std::optional<double>& cutoff) {
  switch (method) {
    case StieltjesMethod::naive:
      return QueryKind::naive;
    case StieltjesMethod::blocked:
    case StieltjesMethod::blocked_autovec:
    case StieltjesMethod::blocked_tiled:
    case StieltjesMethod::blocked_windowed:
    case StieltjesMethod::blocked_hybrid:
      // Any method not listed gets fused even when a cut-off is given, so its cut-off has no
      // effect on the sums.
      return cutoff ? QueryKind::window_plain : QueryKind::fused;
    default:
      return QueryKind::fused;
  }
}

}  // namespace

SumPair kernels::shared_sums(SharedKind kind, const double* l, std::size_t p, double eta,
                             bool parallel) {
  SumPair s{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0)};
  // When eta*eta overflows every weight is lost, so the double kernels are skipped and every row
  // is mended wide below.
  const bool all_wide = weights_overflow(eta);
  if (!all_wide && !parallel) {
    // Serial: one super-block of p rounded up to a multiple of 32 (p = 100 gives 128), so the
    // single pair (0, 0) covers every block.
    shared_super_pair(kind, l, p, (p + kTileRows - 1) / kTileRows * kTileRows, 0, 0, eta,
                      s.re.data(), s.im.data());
  } else if (!all_wide) {
    // Wave `level` holds the super-block pairs (s, level - s), which share no values; a
    // value's super-block takes its partners in ascending order, one wave after another.
    const std::size_t blocks = (p + kTileRows - 1) / kTileRows;
    const std::size_t target = kSuperPerThread * std::max<std::size_t>(pool::concurrency(), 1);
    const std::size_t super =
        kTileRows * std::max((blocks + target - 1) / target, kMinSuperBlocks);
    const std::size_t ns = (p + super - 1) / super;
    // Levels run 0 to 2ns-2. With ns = 3: level 0 holds (0,0), 1 holds (0,1), 2 holds (0,2) and
    // (1,1), 3 holds (1,2), 4 holds (2,2); two pairs of one level cannot share a super-block since
    // sb <= level - sb for both.
    for (std::size_t level = 0; level + 1 < 2 * ns; ++level) {
      // first keeps the partner level - sb below ns.
      const std::size_t first = level >= ns ? level - (ns - 1) : 0;
      const std::size_t last = level / 2;
      pool::parallel_for(last - first + 1, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          const std::size_t sb = first + k;
          shared_super_pair(kind, l, p, super, sb, level - sb, eta, s.re.data(), s.im.data());
        }
      });
    }
  }
  // The plain kernel adds bare w to im, so eta is applied once here; tiled and naive already add
  // eta*w.
  if (kind == SharedKind::plain)
    for (double& v : s.im) v = eta * v;
  const std::span<const double> values(l, p);
  const Reach reach = reach_of(l, p, eta);
  auto mend = [&](std::size_t begin, std::size_t end) {
    mend_all_pairs(values, eta, reach, s, begin, end, all_wide);
  };
  if (parallel) {
    // Mending in pieces of 256 rows; each piece owns its rows.
    pool::parallel_for(p, 256, mend);
  } else {
    mend(0, p);
  }
  return s;
}

kernels::Reach kernels::query_reach(QueryKind kind, const double* s, std::size_t n, double eta,
                                    double h) {
  // Only the windowed kinds bound the reach by h; the all-pairs kinds pass 0.
  const bool windowed = kind == QueryKind::window_plain || kind == QueryKind::window_fma;
  return reach_of(s, n, eta, windowed ? h : 0.0);
}

void kernels::query_sums(QueryKind kind, const double* q, std::size_t m, const double* s,
                         std::size_t n, double eta, double h, Cplx* out) {
  // Convenience overload computing the reach for this call alone; par_query_sums uses the other
  // one to share a reach across pieces.
  query_sums(kind, q, m, s, n, eta, h, query_reach(kind, s, n, eta, h), out);
}

void kernels::query_sums(QueryKind kind, const double* q, std::size_t m, const double* s,
                         std::size_t n, double eta, double h, const Reach& reach, Cplx* out) {
  const bool windowed = kind == QueryKind::window_plain || kind == QueryKind::window_fma;
  const bool all_wide = weights_overflow(eta);
  // With all_wide, out is not filled by any kernel; the loop below then recomputes every entry.
  if (!all_wide) {
    switch (kind) {
      case QueryKind::fused: fused_sums(q, m, s, n, eta, out); break;
      case QueryKind::naive: naive_sums(q, m, s, n, eta, out); break;
      case QueryKind::window_plain: window_plain_sums(q, m, s, n, eta, h, out); break;
      case QueryKind::window_fma: window_fma_sums(q, m, s, n, eta, h, out); break;
    }
  }
  for (std::size_t k = 0; k < m; ++k) {
    if (!all_wide && finite_pair(out[k].re, out[k].im) && !loses_terms(reach, q[k])) continue;
    Window win{0, n};
    // The same window [x-h, x+h] as the kernels; std::max turns hi < lo into an empty range.
    if (windowed) win = window_search(std::span<const double>(s, n), q[k] - h, q[k] + h);
    out[k] = wide_sum_at(q[k], s, win.lo, std::max(win.lo, win.hi), eta);
  }
}

SumPair sum_blocked_symmetric(std::span<const double> values, double eta) {
  const std::size_t p = values.size();
  // im starts at the self pair's term: d = 0 gives w = 1/eta^2, so eta*w = 1/eta (eta = 0.5 starts
  // at 2); the self pair adds 0 to re.
  SumPair s{std::vector<double>(p, 0.0), std::vector<double>(p, 1.0 / eta)};
  const bool all_wide = kernels::weights_overflow(eta);
  if (!all_wide) kernels::symmetric_sums(values.data(), p, eta, s.re.data(), s.im.data());
  mend_all_pairs(values, eta, kernels::reach_of(values.data(), p, eta), s, 0, p, all_wide);
  return s;
}

// The arithmetic of sum_blocked_symmetric on the two parts, then both scaled: the same
// products and additions as on one complex vector initialised to (0, 1/eta).
std::vector<Cplx> sum_blocked_small(std::span<const double> values, double eta, double scale) {
  return combine_scaled(sum_blocked_symmetric(values, eta), scale);
}

SumPair sum_windowed(std::span<const double> values, double eta, bool use_window_chunk,
                     std::uint64_t window_chunk, std::optional<double> cutoff) {
  // Without a cut-off the result is the symmetric sum, so window_chunk is not looked at.
  if (!cutoff) return sum_blocked_symmetric(values, eta);
  const std::uint64_t run = use_window_chunk ? window_chunk : kDefaultRun;
  QV_ASSERT(run >= 1, "window chunk must be at least 1");
  const std::size_t p = values.size();
  // Half-width of each window, e.g. eta = 0.01 and cutoff = 50 give h = 0.5.
  const double h = eta * *cutoff;
  SumPair s{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0)};
  if (kernels::weights_overflow(eta)) {
    kernels::wide_windowed_scatter(values.data(), p, eta, h, s.re.data(), s.im.data());
    return s;
  }
  // For each value u the scatter adds the term to every k in u's window, so row k gathers from
  // every value whose window holds it.
  kernels::windowed_scatter(values.data(), p, eta, h, static_cast<std::size_t>(run),
                            s.re.data(), s.im.data());
  const kernels::Reach reach = kernels::reach_of(values.data(), p, eta, h);
  std::vector<bool> redo(p, false);
  bool any = false;
  // Rows are flagged first so the wide scatter, a full pass over all values, runs at most once and
  // only when some row needs it.
  for (std::size_t k = 0; k < p; ++k) {
    redo[k] = !finite_pair(s.re[k], s.im[k]) || kernels::loses_terms(reach, values[k]);
    any = any || redo[k];
  }
  if (!any) return s;
  SumPair wide{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0)};
  kernels::wide_windowed_scatter(values.data(), p, eta, h, wide.re.data(), wide.im.data());
  // Only flagged rows take the wide sums; the others keep their double bits.
  for (std::size_t k = 0; k < p; ++k) {
    if (!redo[k]) continue;
    s.re[k] = wide.re[k];
    s.im[k] = wide.im[k];
  }
  return s;
}

std::vector<Cplx> combine_scaled(SumPair&& sums, double factor) {
  // Takes ownership, leaving the caller's vectors moved-from.
  const SumPair owned = std::move(sums);
  // The shorter length keeps mismatched parts from being read past their end.
  const std::size_t n = std::min(owned.re.size(), owned.im.size());
  std::vector<Cplx> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = Cplx{factor * owned.re[k], factor * owned.im[k]};
  return out;
}

SumPair run_blocked(std::span<const double> values, double eta, std::optional<double> cutoff,
                    bool parallel) {
  const std::size_t p = values.size();
  if (cutoff) {
    if (parallel) return par_windowed_sums(values, eta, cutoff);
    return sum_windowed(values, eta, false, kDefaultRun, cutoff);
  }
  // Serial, or at most 511 values even in parallel: the symmetric kernel; 512 to 1999 go per
  // query, from 2000 on the tiled rows.
  if (!parallel || p <= 511) return sum_blocked_symmetric(values, eta);
  if (p <= 1999) return par_exact_sums(values, eta);
  return par_tiled_sums(values, eta);
}

SumPair par_tiled_sums(std::span<const double> values, double eta) {
  const std::size_t p = values.size();
  if (p >= kSharedFrom)
    return kernels::shared_sums(kernels::SharedKind::tiled, values.data(), p, eta, true);
  SumPair s{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0)};
  if (p == 0) return s;
  const std::size_t threads = pool::concurrency();
  const std::size_t blocks = (p + kTileRows - 1) / kTileRows;
  // About four chunks per thread: p = 3000 and 8 threads give blocks = 94, groups = 32, per_group
  // = 3, chunk = 96, chunks = 32.
  const std::size_t groups = 4 * std::max<std::size_t>(threads, 1);
  const std::size_t per_group = (blocks + groups - 1) / groups;
  const std::size_t chunk = kTileRows * std::max<std::size_t>(per_group, 1);
  const std::size_t chunks = (p + chunk - 1) / chunk;
  const bool all_wide = kernels::weights_overflow(eta);
  const kernels::Reach reach = kernels::reach_of(values.data(), p, eta);
  // tiled_rows reads all of values but writes only the chunk's rows, which the same item then
  // mends.
  pool::parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t begin = k * chunk;
      const std::size_t end = std::min(begin + chunk, p);
      if (!all_wide)
        kernels::tiled_rows(values.data(), p, begin, end, eta, s.re.data(), s.im.data());
      mend_all_pairs(values, eta, reach, s, begin, end, all_wide);
    }
  });
  return s;
}

std::vector<Cplx> par_exact_sum_at(std::span<const double> queries,
                                   std::span<const double> sources, double eta,
                                   std::optional<double> cutoff) {
  if (cutoff)
    return par_query_sums(QueryKind::window_plain, queries, sources, eta, eta * *cutoff);
  return par_query_sums(QueryKind::fused, queries, sources, eta, 0.0);
}

std::vector<Cplx> par_windowed_sum_at(std::span<const double> queries,
                                      std::span<const double> sources, double eta,
                                      double cutoff) {
  // Unlike par_exact_sum_at with a cut-off this accumulates with fused multiply-adds, so its bits
  // can differ.
  return par_query_sums(QueryKind::window_fma, queries, sources, eta, eta * cutoff);
}

std::vector<Cplx> par_method_sum_at(std::span<const double> queries,
                                    std::span<const double> sources, double eta,
                                    StieltjesMethod method, std::optional<double> cutoff) {
  const QueryKind kind = kind_of(method, cutoff);
  // kind_of never returns window_fma, and it returns window_plain only when a cut-off exists, so
  // dereferencing cutoff is sound here.
  const double h = kind == QueryKind::window_plain ? eta * *cutoff : 0.0;
  return par_query_sums(kind, queries, sources, eta, h);
}

Cplx method_sum_at(double x, std::span<const double> sources, double eta, StieltjesMethod method,
                   std::optional<double> cutoff) {
  const QueryKind kind = kind_of(method, cutoff);
  Cplx out{0.0, 0.0};
  // One query (m = 1) takes the kernels' scalar loop on the calling thread.
  kernels::query_sums(kind, &x, 1, sources.data(), sources.size(), eta,
                      kind == QueryKind::window_plain ? eta * *cutoff : 0.0, &out);
  return out;
}

SumPair par_exact_sums(std::span<const double> values, double eta) {
  // At 4000 or more values this reaches the shared plain kernel, since queries and sources are the
  // same span.
  return kernels::split_pairs(par_exact_sum_at(values, values, eta, std::nullopt));
}

SumPair par_windowed_sums(std::span<const double> values, double eta,
                          std::optional<double> cutoff) {
  // Without a cut-off the exact fused sums are returned.
  if (!cutoff) return par_exact_sums(values, eta);
  return kernels::split_pairs(par_windowed_sum_at(values, values, eta, *cutoff));
}


}  // namespace quorvalen::stieltjes
