// The hot loops of the exact kernels (cacheblock and blocked_autovec), and their
// wide-range fallback.
//
// Every loop here fixes its order of accumulation per output element; vector lanes only
// ever carry independent elements (several rows, columns or queries at once), so the
// instruction-set copies chosen at run time give identical bits. Pair weight
// w = 1/fma(d, d, eta2) with eta2 = eta*eta unless a loop says otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/cplx.hpp"
#include "stieltjes/detail/sums.hpp"

namespace quorvalen::stieltjes::kernels {

// Each unordered pair once, added to both rows, four-row blocks against four-column
// groups. re and im arrive filled with the start values (0 and 1/eta).
void symmetric_sums(const double* l, std::size_t p, double eta, double* re, double* im);

// All ordered pairs for the rows [row_begin, row_end): each row receives every source in
// ascending order, re = fma(d, w, re) and im = fma(w, eta, im), in tiles of 32 rows.
void tiled_rows(const double* l, std::size_t p, std::size_t row_begin, std::size_t row_end,
                double eta, double* re, double* im);

// Per-query sums over every source, ascending, starting from 0:
//   fused: (sum of d*w, eta * sum of w)
//   naive: w = 1/(d*d + eta2) without fusing; (sum of d*w, sum of eta*w)
void fused_sums(const double* q, std::size_t m, const double* s, std::size_t n, double eta,
                Cplx* out);
void naive_sums(const double* q, std::size_t m, const double* s, std::size_t n, double eta,
                Cplx* out);

// Per-query sums over the window of each query, the closed interval [x - h, x + h] of the
// ascending sources (two binary searches), starting from 0:
//   plain: (sum of d*w, eta * sum of w)
//   fma:   re = fma(w, d, re), im = fma(eta, w, im)
void window_plain_sums(const double* q, std::size_t m, const double* s, std::size_t n,
                       double eta, double h, Cplx* out);
void window_fma_sums(const double* q, std::size_t m, const double* s, std::size_t n,
                     double eta, double h, Cplx* out);

// All ordered pairs at the eigenvalues, each target taking every source in ascending
// order, accumulated as one of the per-value loops does:
//   tiled: a = fma(d, w, a), b = fma(w, eta, b)          (re, im)
//   plain: a = a + d*w,      b = b + w                   (re, sum of w)
//   naive: w = 1/(d*d + eta2) unfused; a = a + d*w, b = b + eta*w   (re, im)
// The weight of a pair is computed once and used from both sides: d_ji = -d_ij exactly, so
// both sides form the same weight, and the bits are those of the per-target loop.
// The values are cut into super-blocks of `super` values (a multiple of 32); this applies
// the pairs of super-blocks s <= t, in an order that keeps every target's sources
// ascending provided that pair (s, t) runs after every pair (s', t') with s' + t' < s + t
// that shares a super-block with it. a and b hold the running sums.
enum class SharedKind { tiled, plain, naive };
void shared_super_pair(SharedKind kind, const double* l, std::size_t p, std::size_t super,
                       std::size_t s, std::size_t t, double eta, double* a, double* b);

// The whole of those sums at the eigenvalues, serially (one super-block) or on the pool
// (anti-diagonal waves of super-block pairs); every result that is not finite or may have
// lost a term is re-evaluated in the wide range. For "plain" the second vector is eta
// times the sum of w, as in fused_sums.
SumPair shared_sums(SharedKind kind, const double* l, std::size_t p, double eta,
                    bool parallel);

// Scatter over windows: for each source i in order, every target k of its window, in runs
// of at most `run` indices, gets d = l_k - l_i, re_k = fma(d, w, re_k),
// im_k = fma(w, eta, im_k). re and im arrive zero-filled.
void windowed_scatter(const double* l, std::size_t p, double eta, double h, std::size_t run,
                      double* re, double* im);

// Wide-range fallback. The double arithmetic above overflows where d or the weight leaves
// the range of doubles (values near the largest doubles, eta below about 1e-154 or above
// about 1e154); the transform itself is still finite there. These evaluate the same sums
// in extended precision, with the exponent range to spare, and round once at the end.

// True when eta*eta overflows: every weight is then lost, so the double kernels must not
// be used at all.
bool weights_overflow(double eta);

// Lost terms. A pair's weight is lost silently when d*d + eta*eta overflows although d is
// finite: the term adds 0 and the sum stays finite. Rounding is monotone, so the
// denominator of the source farthest from x, in either of the kernels' forms (fused or
// not), is the largest of x's denominators: x can have lost a term exactly when that one
// overflows. The farthest source is the smallest or the largest one, or the window's reach.
struct Reach {
  double lo = 0.0;       // the smallest source
  double hi = 0.0;       // the largest source
  double eta2 = 0.0;     // eta*eta, as the kernels form it
  double window = 0.0;   // a bound on |d| over a window (infinite without one)
  double pad = 1.0;      // a factor on the distance, above 1 for roads whose proxies lie
                         // a rounding outside the sources' range
};

// The reach of the sources s[0..n) (any order) for the sums at eta; `h` is the half-width
// of the windowed kinds (0: every source).
Reach reach_of(const double* s, std::size_t n, double eta, double h = 0.0, double pad = 1.0);

// True when a sum at x over those sources may have lost a term.
bool loses_terms(const Reach& reach, double x);

// Sum over the sources s[lo..hi) of 1/(x - l - i*eta), unnormalised.
Cplx wide_sum_at(double x, const double* s, std::size_t lo, std::size_t hi, double eta);

// The scatter of windowed_scatter in extended precision; overwrites re and im.
void wide_windowed_scatter(const double* l, std::size_t p, double eta, double h, double* re,
                           double* im);

// Normalised sums whose unnormalised form leaves the double range (count/eta for tied
// values with a tiny eta) although the normalised one fits. The sources of one part of a
// kernel's sums at a point x: every source, or a window of half-width h as the kernel
// forms it - the per-query kernels' [x - h, x + h], the scatter's sources whose own
// [l - h, l + h] holds x, or the blocked grid kernel's |x - l| <= h.
enum class WideWindow { every, around_point, around_source, within };
struct WideRule {
  WideWindow window = WideWindow::every;
  double h = 0.0;
};

// The sum at x over the ascending sources that `rule` admits, multiplied by `scale` in
// extended precision and rounded once.
Cplx wide_scaled_sum_at(double x, std::span<const double> s, double eta, const WideRule& rule,
                        double scale);

// The per-query loops above by kind, over queries [0, m), with every result that is not
// finite or may have lost a term re-evaluated in the wide range (h is read by the windowed
// kinds only). The first form is given the sources' reach as query_reach finds it; the
// second finds it itself.
enum class QueryKind { fused, naive, window_plain, window_fma };
Reach query_reach(QueryKind kind, const double* s, std::size_t n, double eta, double h);
void query_sums(QueryKind kind, const double* q, std::size_t m, const double* s,
                std::size_t n, double eta, double h, const Reach& reach, Cplx* out);
void query_sums(QueryKind kind, const double* q, std::size_t m, const double* s,
                std::size_t n, double eta, double h, Cplx* out);

// Pairs (re, im) in query order, split into a re vector and an im vector, and back.
inline SumPair split_pairs(const std::vector<Cplx>& pairs) {
  SumPair s;
  s.re.resize(pairs.size());
  s.im.resize(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    s.re[k] = pairs[k].re;
    s.im[k] = pairs[k].im;
  }
  return s;
}

inline std::vector<Cplx> join_pairs(const SumPair& s) {
  std::vector<Cplx> out(s.re.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = Cplx{s.re[k], s.im[k]};
  return out;
}

}  // namespace quorvalen::stieltjes::kernels
