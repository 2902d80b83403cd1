"""Eigenvalue shrinkage: shrink_eigenvalues, ledoit_wolf_shrinkage and direct_precision_shrinkage.

The references take the transform from stieltjes_transform with the same method, parallel mode
and eta = 0.1/sqrt(p), and apply the shrinkage formulas in the estimators' order of operations,
so that the results can be compared bit for bit.
"""
import math
from fractions import Fraction

import numpy as np
import pytest

import quorvalen as qv
from helpers import assert_no_note, assert_result_array, parts
from reference import exact_trace_rescale, exact_transform, marchenko_pastur_sample

EXACT = ["blocked", "naive", "autovec", "blocked_autovec", "blocked_tiled"]


def rie_xi(values, re, im, c):
    u = values * c
    a = (1.0 - c) + u * re
    b = u * im
    den = b * b + a * a
    return np.divide(values, den, out=values.copy(), where=den > 0)


def precision_delta(values, re, c):
    den = (1.0 - c) + ((c + c) * values) * re
    return np.divide(values, den, out=values.copy(), where=den > 0)


def left_to_right(x):
    total = -0.0
    for v in np.asarray(x).tolist():
        total = total + v
    return total


def rie_reference(values, c, method="blocked", parallel=False):
    values = np.asarray(values, dtype=float)
    xi = rie_xi(values, *parts(values, method, parallel), c)
    total = left_to_right(xi)
    factor = left_to_right(values) / total if total > 0 else 1.0
    return factor * xi


def lw_reference(values, c):
    values = np.asarray(values, dtype=float)
    return rie_xi(values, *parts(values), c)


def mp(p, c=0.5, seed=3):
    """A Wishart sample spectrum for small p, a cheap stand-in of the same shape above."""
    rng = np.random.default_rng(seed)
    if p <= 200:
        return marchenko_pastur_sample(p, c, rng)
    return np.sort(rng.gamma(1.0 / c, c, size=p))


# --- the formulas, bit for bit ----------------------------------------------------------------

@pytest.mark.parametrize("c", [0.5, 1.0, 0.1, 1 / 3])
@pytest.mark.parametrize("p", [1, 2, 7, 64, 65, 300])
def test_ledoit_wolf_is_rie_xi_of_the_exact_transform(c, p):
    values = mp(p, c) if p > 1 else np.array([1.7])
    got = qv.ledoit_wolf_shrinkage(values, c)
    assert_result_array(got, np.float64)
    assert np.array_equal(got, lw_reference(values, c))


def test_exact_transform_is_exact():
    # the transform the references use is the regularised empirical transform itself
    values = mp(200)
    re, im = parts(values)
    want = exact_transform(values, 0.1 / math.sqrt(values.size))
    np.testing.assert_allclose(re + 1j * im, want, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("method", EXACT)
@pytest.mark.parametrize("c", [0.5, 1.0])
def test_shrink_eigenvalues_exact_methods(method, c):
    values = mp(257, c)
    got = qv.shrink_eigenvalues(values, c, method=method)
    assert_result_array(got, np.float64)
    assert np.array_equal(got, rie_reference(values, c, method))


@pytest.mark.parametrize("c", [0.5, 0.9, 1.0])
@pytest.mark.parametrize("p", [1, 3, 100, 301])
def test_direct_precision_shrinkage(c, p):
    values = mp(p, c) if p > 1 else np.array([2.5])
    d = qv.direct_precision_shrinkage(values, c)
    assert list(d) == ["precision_eigenvalues"]
    assert_result_array(d["precision_eigenvalues"], np.float64)
    re, _ = parts(values)
    assert np.array_equal(d["precision_eigenvalues"], precision_delta(values, re, c))


def test_direct_precision_single_value():
    # one value: Re S = 0, so den = 1 - c; at c = 1 den is 0 and the value passes unchanged
    assert qv.direct_precision_shrinkage(np.array([2.5]), 0.5)["precision_eigenvalues"].tolist() == [5.0]
    assert qv.direct_precision_shrinkage(np.array([2.5]), 1.0)["precision_eigenvalues"].tolist() == [2.5]


def test_non_positive_den_passes_the_value_through():
    # a value far below a dense cluster has Re S strongly negative: den <= 0 for the precision
    # shrinkage, and the value comes back unchanged
    values = np.concatenate([[2.5], np.full(50, 5.0)])
    c = 0.9
    re, _ = parts(values)
    den = (1.0 - c) + ((c + c) * values) * re
    assert den[0] <= 0 < den[1]
    got = qv.direct_precision_shrinkage(values, c)["precision_eigenvalues"]
    assert got[0] == values[0]
    assert np.array_equal(got, precision_delta(values, re, c))


# --- edge cases -------------------------------------------------------------------------------

def test_empty():
    for got in (qv.shrink_eigenvalues(np.zeros(0), 0.5), qv.ledoit_wolf_shrinkage(np.zeros(0), 0.5),
                qv.direct_precision_shrinkage(np.zeros(0), 0.5)["precision_eigenvalues"],
                qv.shrink_eigenvalues(np.zeros(0), 0.5, method="fft5", parallel=True)):
        assert_result_array(got, np.float64)
        assert got.size == 0


def ulps(a, b):
    return np.abs(np.asarray(a) - np.asarray(b)) / np.spacing(np.abs(np.asarray(b)))


@pytest.mark.parametrize("v", [1e-8, 0.3, 1.0, 42.0, 1e6])
@pytest.mark.parametrize("c", [0.2, 1.0])
def test_single_value(v, c):
    x = np.array([v])
    # the trace of one value is preserved
    for method in ("auto", "blocked", "naive"):
        assert ulps(qv.shrink_eigenvalues(x, c, method=method), v) <= 1
    # the raw value: S = i/eta = 10i, den = (1 - c)^2 + (10 v c)^2
    lw = qv.ledoit_wolf_shrinkage(x, c)
    assert lw[0] == pytest.approx(v / ((1 - c) ** 2 + (10 * v * c) ** 2), rel=1e-14)
    assert np.array_equal(lw, lw_reference(x, c))


def test_single_zero_at_c_one():
    # den = 0: the value passes through
    assert qv.ledoit_wolf_shrinkage(np.array([0.0]), 1.0).tolist() == [0.0]
    assert qv.ledoit_wolf_shrinkage(np.array([0.0]), 0.5).tolist() == [0.0]


@pytest.mark.parametrize("p", [1, 5, 200])
def test_all_zero(p):
    x = np.zeros(p)
    for c in (0.5, 1.0):
        assert qv.shrink_eigenvalues(x, c).tolist() == [0.0] * p
        assert qv.shrink_eigenvalues(x, c, method="blocked").tolist() == [0.0] * p
        assert qv.ledoit_wolf_shrinkage(x, c).tolist() == [0.0] * p


@pytest.mark.parametrize("method", ["blocked", "naive", "blocked_tiled"])
@pytest.mark.parametrize("p", [2, 50, 129])
def test_all_equal(method, p):
    # every S_i is i/eta up to rounding; the trace is preserved
    x = np.full(p, 3.25)
    got = qv.shrink_eigenvalues(x, 0.5, method=method)
    np.testing.assert_allclose(got, 3.25, rtol=1e-13)
    if method == "naive":  # the same sum in the same order for every value
        assert np.all(got == got[0])


@pytest.mark.parametrize("method", EXACT)
def test_trace_preserved(method):
    values = mp(400, 0.7, seed=9)
    got = qv.shrink_eigenvalues(values, 0.7, method=method)
    assert got.sum() == pytest.approx(values.sum(), rel=1e-13)
    # and the shape of the raw shrinkage is kept: out is a multiple of the Ledoit-Wolf values
    raw = qv.ledoit_wolf_shrinkage(values, 0.7)
    ratio = got / raw
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-13)


def test_shrinkage_pulls_towards_the_mean():
    # the RIE estimate of a Wishart spectrum (population identity) is much closer to 1 than
    # the sample eigenvalues
    values = mp(200, 0.5, seed=4)
    got = qv.shrink_eigenvalues(values, 0.5, method="blocked")
    assert np.abs(got - 1).max() < 0.5 * np.abs(values - 1).max()


def test_negative_eigenvalues_in_shrink_eigenvalues():
    # accepted and shrunk unchanged, no clamping
    values = np.array([-1.0, 0.5, 2.0, 3.0, -0.25])
    got = qv.shrink_eigenvalues(values, 0.5, method="blocked")
    assert np.array_equal(got, rie_reference(values, 0.5))
    # a non-positive total of the raw values leaves them unscaled
    neg = np.array([-3.0, -2.0, -1.0])
    got = qv.shrink_eigenvalues(neg, 0.5, method="blocked")
    re, im = parts(neg)
    assert np.array_equal(got, rie_xi(neg, re, im, 0.5))


def test_negative_eigenvalues_in_ledoit_wolf():
    with pytest.raises(ValueError, match=r"^eigenvalues must be non-negative \(found -1, tolerance "
                                         r"3\.000e-10\); covariance"):
        qv.ledoit_wolf_shrinkage(np.array([1.0, -1.0, 3.0]), 0.5)
    # a tiny negative value within the tolerance is shrunk as 0
    got = qv.ledoit_wolf_shrinkage(np.array([0.2, -1e-12, 0.9, 0.5]), 0.5)
    assert np.array_equal(got, qv.ledoit_wolf_shrinkage(np.array([0.2, 0.0, 0.9, 0.5]), 0.5))


def test_results_follow_input_order(rng):
    values = mp(150, 0.5)
    perm = rng.permutation(values.size)
    for got, ref in [(qv.shrink_eigenvalues(values[perm], 0.5, method="blocked"),
                      qv.shrink_eigenvalues(values, 0.5, method="blocked")[perm]),
                     (qv.ledoit_wolf_shrinkage(values[perm], 0.5), qv.ledoit_wolf_shrinkage(values, 0.5)[perm]),
                     (qv.direct_precision_shrinkage(values[perm], 0.5)["precision_eigenvalues"],
                      qv.direct_precision_shrinkage(values, 0.5)["precision_eigenvalues"][perm])]:
        np.testing.assert_allclose(got, ref, rtol=1e-13)


# --- parallel mode ----------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["blocked", "naive", "autovec", "blocked_tiled"])
def test_parallel_matches_its_reference(method):
    values = mp(3000, 0.5, seed=5)
    got = qv.shrink_eigenvalues(values, 0.5, method=method, parallel=True)
    assert np.array_equal(got, rie_reference(values, 0.5, method, parallel=True))
    np.testing.assert_allclose(got, qv.shrink_eigenvalues(values, 0.5, method=method), rtol=1e-12)


@pytest.mark.parametrize("method", ["naive", "autovec"])
def test_parallel_same_bits_as_serial(method):
    values = mp(2000, 0.5, seed=6)
    assert np.array_equal(qv.shrink_eigenvalues(values, 0.5, method=method, parallel=True),
                          qv.shrink_eigenvalues(values, 0.5, method=method))


def test_parallel_none_is_serial():
    values = mp(700, 0.5, seed=8)
    for method in ("blocked", "auto"):
        assert np.array_equal(qv.shrink_eigenvalues(values, 0.5, method=method, parallel=None),
                              qv.shrink_eigenvalues(values, 0.5, method=method, parallel=False))



# --- automatic method by size ---------------------------------------------------------------

# (largest p, serial speed method, parallel speed method) of the size table
SPEED_ROWS = [(1000, "chebcode_fast", "chebcode_balanced"), (2000, "chebcode_fast", "chebcode_fast"),
              (5000, "chebcode_fast", "chebcode_fast"), (10000, "chebcode_balanced", "chebcode_fast"),
              (20000, "chebcode_fast", "chebcode_fast"), (50000, "fft5", "chebcode_fast")]
SPEED_METHODS = {"chebcode_fast", "chebcode_balanced", "fft5"}
BOUNDARIES = [1000, 1001, 2000, 2001, 5000, 5001, 10000, 10001, 20000, 20001, 50000, 50001]


def speed_method(p, parallel):
    row = next((r for r in SPEED_ROWS if p <= r[0]), SPEED_ROWS[-1])
    return row[2] if parallel is True else row[1]


def smooth_spectrum(p, seed=0):
    return np.sort(np.random.default_rng(seed).gamma(2.0, 0.5, size=p))


@pytest.mark.parametrize("parallel", [False, None, True])
@pytest.mark.parametrize("p", BOUNDARIES)
def test_auto_resolves_by_size(p, parallel):
    values = smooth_spectrum(p)
    got = qv.shrink_eigenvalues(values, 0.5, parallel=parallel)
    resolved = speed_method(p, parallel)
    assert np.array_equal(got, qv.shrink_eigenvalues(values, 0.5, method=resolved, parallel=parallel))
    assert np.array_equal(got, qv.shrink_eigenvalues(values, 0.5, method="auto", parallel=parallel))
    # the other speed methods give other bits, so the row and column are really told apart
    for other in SPEED_METHODS - {resolved}:
        assert not np.array_equal(got, qv.shrink_eigenvalues(values, 0.5, method=other, parallel=parallel))


@pytest.mark.parametrize("p,parallel,resolved", [
    (500, False, "chebcode_fast"), (500, None, "chebcode_fast"), (500, True, "chebcode_balanced"),
    (8000, False, "chebcode_balanced"), (8000, True, "chebcode_fast"),
    (60000, False, "fft5"), (60000, True, "chebcode_fast"), (10**6, False, "fft5"),
])
def test_auto_examples(p, parallel, resolved):
    values = smooth_spectrum(p, seed=1)
    for name in ("auto", "speed", "speed_auto"):
        got = qv.shrink_eigenvalues(values, 0.5, method=name, parallel=parallel)
        assert np.array_equal(got, qv.shrink_eigenvalues(values, 0.5, method=resolved, parallel=parallel))


@pytest.mark.parametrize("p,resolved", [(500, "autovec"), (1500, "blocked"), (15000, "blocked_tiled")])
def test_accuracy_preset_in_parallel(p, resolved):
    values = smooth_spectrum(p, seed=2)
    for name in ("accuracy", "accuracy_auto"):
        got = qv.shrink_eigenvalues(values, 0.5, method=name, parallel=True)
        assert np.array_equal(got, qv.shrink_eigenvalues(values, 0.5, method=resolved, parallel=True))


@pytest.mark.parametrize("p", [900, 4000, 12000, 30000])
@pytest.mark.parametrize("parallel", [False, True])
def test_default_method_is_close_to_exact(p, parallel):
    values = smooth_spectrum(p, seed=3)
    got = qv.shrink_eigenvalues(values, 0.5, parallel=parallel)
    exact = qv.shrink_eigenvalues(values, 0.5, method="blocked", parallel=True)
    np.testing.assert_allclose(got, exact, rtol=2e-5 if speed_method(p, parallel) == "fft5" else 1e-6)
    assert got.sum() == pytest.approx(values.sum(), rel=1e-12)


def test_default_in_any_input_order(rng):
    # the grid road (p > 20000 serially) reads ascending values: another order gives the same
    # shrinkage of each value
    values = smooth_spectrum(25000, seed=4)
    perm = rng.permutation(values.size)
    np.testing.assert_allclose(qv.shrink_eigenvalues(values[perm], 0.5),
                               qv.shrink_eigenvalues(values, 0.5)[perm], rtol=1e-13)


@pytest.mark.parametrize("method", ["chebcode_fast", "chebcode_balanced", "treecode", "hodlr", "fft5"])
def test_approximate_roads_same_bits_in_both_modes(method):
    values = smooth_spectrum(6000, seed=5)
    assert np.array_equal(qv.shrink_eigenvalues(values, 0.5, method=method, parallel=True),
                          qv.shrink_eigenvalues(values, 0.5, method=method))
    assert np.array_equal(qv.shrink_eigenvalues(values, 0.5, method=method, parallel=True),
                          rie_reference(values, 0.5, method, parallel=True))


def test_large_default_keeps_the_trace():
    values = smooth_spectrum(200000, seed=6)
    for parallel in (False, True):
        got = qv.shrink_eigenvalues(values, 0.5, parallel=parallel)
        assert np.all(np.isfinite(got))
        assert got.sum() == pytest.approx(values.sum(), rel=1e-12)


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("p", [50, 3000, 30000])
def test_default_on_a_spectrum_without_spread(p, parallel):
    got = qv.shrink_eigenvalues(np.full(p, 3.25), 0.5, parallel=parallel)
    np.testing.assert_allclose(got, 3.25, rtol=1e-11)


# --- values near the ends of the double range -------------------------------------------------

TOO_LARGE = "eigenvalues are too large for the trace-preserving rescale"
SUBNORMAL_STEP = 5e-324


def correlation_spectrum(seed=0, n=12, t=24):
    x = np.random.default_rng(seed).standard_normal((t, n))
    return np.linalg.eigvalsh(np.corrcoef(x, rowvar=False))


def exact_shrinkage(values, c, method="blocked", parallel=False):
    return exact_trace_rescale(values, *parts(values, method, parallel), c)


def assert_near_exact(got, want, rtol=4e-15):
    assert np.all(np.isfinite(want))
    assert_result_array(got, np.float64)
    # a subnormal result is only as fine as the subnormal step
    assert np.all(np.abs(got - want) <= rtol * np.abs(want) + 2 * SUBNORMAL_STEP), (got, want)


@pytest.mark.parametrize("c", [0.5, 1.0, 0.1])
@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e-160, 1e-100, 1e100, 1e160, 1e200, 1e250,
                                   1e300, 2e307])
def test_trace_rescale_at_every_scale(scale, c):
    # trace / total leaves the range at both ends (xi shrinks as 1/lambda for huge values),
    # and from 1.5e307 on the trace itself overflows; the results still keep the trace
    values = correlation_spectrum() * scale
    got = qv.shrink_eigenvalues(values, c, method="blocked")
    assert_near_exact(got, exact_shrinkage(values, c))
    kept = sum(map(Fraction, got.tolist())) / sum(map(Fraction, values.tolist()))
    assert abs(kept - 1) <= 1e-14
    if scale in (1e-100, 1e100):  # the plain rescale holds there, to the bit
        assert np.array_equal(got, rie_reference(values, c))


@pytest.mark.parametrize("values, c", [
    ([1e308, 1.7e308], 0.5),                   # the trace overflows, every result fits
    ([1.7e308, 1.7e308, 1.7e308], 1.0),
    ([1.7e308, 1.7e308, -1.7e308], 0.5),       # the plain sum overflows on the way
    ([1e-170, 2e-170, 3e-170], 1.0),           # trace / total underflows
    ([1e-312, 1.0, 2.0], 1.0),                 # xi of the tiny value overflows alone
    ([5e-324, 1.0, 2.0, 0.0], 1.0),
    ([1e-310, 1.0], 0.5),                      # a subnormal xi and a subnormal result
    ([1e-3, 1.5e308], 1.0),                    # a subnormal xi times a factor of 7.5e306
], ids=["trace-overflow", "three-at-the-top", "cancelling", "tiny", "xi-overflow",
        "smallest-subnormal", "subnormal-xi", "subnormal-xi-scaled-up"])
def test_trace_rescale_of_extreme_values(values, c):
    values = np.array(values)
    for method, parallel in [("blocked", False), ("blocked", True), ("naive", True)]:
        got = qv.shrink_eigenvalues(values, c, method=method, parallel=parallel)
        assert_near_exact(got, exact_shrinkage(values, c, method, parallel))


@pytest.mark.parametrize("method", ["naive", "blocked_tiled", "chebcode_fast", "hodlr", "fft5",
                                    "auto"])
@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("scale, c", [(1e-170, 1.0), (1e250, 0.5)])
def test_trace_rescale_on_every_road(method, parallel, scale, c):
    values = smooth_spectrum(64, seed=7) * scale
    got = qv.shrink_eigenvalues(values, c, method=method, parallel=parallel)
    # "auto" runs the speed preset for 64 values
    road = {"auto": speed_method(64, parallel)}.get(method, method)
    assert_near_exact(got, exact_shrinkage(values, c, road, parallel))


@pytest.mark.parametrize("values, c", [
    ([1.0, 1e308, 1.7e308], 0.5),    # the smallest value takes almost the whole trace, 2.7e308
    ([-1e-312, 1.0, 2.0], 1.0),      # a negative total: the raw xi of -1e-312 is below -1e310
    ([1.7e308, 1.7e308, 1.0], 0.5),
], ids=["one-below-two-at-the-top", "negative", "two-at-the-top"])
def test_a_result_beyond_the_double_range_is_an_overflow_error(values, c):
    values = np.array(values)
    assert np.any(np.isinf(exact_shrinkage(values, c)))
    for method, parallel in [("blocked", False), ("blocked", True), ("auto", False)]:
        with pytest.raises(OverflowError) as e:
            qv.shrink_eigenvalues(values, c, method=method, parallel=parallel)
        assert str(e.value) == TOO_LARGE
        assert_no_note(e.value)
    assert qv.shrink_eigenvalues(np.array([2.0]), 0.5).tolist() == [2.0]  # the module goes on


DBL_MAX = np.finfo(np.float64).max


@pytest.mark.parametrize("values, c, method", [
    (np.full(100, DBL_MAX), 0.5, "auto"),             # the exact results are the values
    (np.full(3, DBL_MAX), 1.0, "blocked"),
    (np.array([1e306, DBL_MAX]), 1e-12, "auto"),      # the two values trade places
    (np.array([DBL_MAX - 3 * 2.0**971, DBL_MAX - 2.0**971, DBL_MAX]), 0.5, "blocked"),
], ids=["hundred-at-the-top", "three-at-the-top", "trading-places", "just-below"])
def test_results_at_the_largest_double_are_no_overflow(values, c, method):
    # the roundings of the trace and the total (each over p values) could carry a result
    # whose exact value is at most the largest double past it
    road = {"auto": speed_method(values.size, False)}.get(method, method)
    want = exact_shrinkage(values, c, road)
    assert np.max(want) == DBL_MAX
    for parallel in (False, True):
        assert_near_exact(qv.shrink_eigenvalues(values, c, method=method, parallel=parallel), want)


def test_tied_values_just_below_the_largest_double_keep_their_value():
    # 25,000 tied values: equal transforms, so the exact results are the values themselves
    values = np.full(25000, DBL_MAX * (1 - 1e-14))
    re, im = parts(values, "naive")
    assert np.unique(re).size == 1 and np.unique(im).size == 1
    got = qv.shrink_eigenvalues(values, 0.5, method="naive")
    np.testing.assert_allclose(got, values, rtol=4e-15, atol=0)


@pytest.mark.parametrize("d, result", [(1e-13, None), (1e-14, DBL_MAX)], ids=["beyond", "band"])
def test_results_just_beyond_the_largest_double(d, result):
    # [M (1 - d), M (1 - 1e-15), M]: the smallest value's exact result lies (1 - d') M
    # beyond the largest double M, with d' about d / 3. Beyond the rescale's accuracy
    # (2^-48 of M) that is an OverflowError; within it the result is M.
    values = np.array([DBL_MAX * (1 - d), DBL_MAX * (1 - 1e-15), DBL_MAX])
    want = exact_shrinkage(values, 0.5)
    assert np.isinf(want[0])
    if result is None:
        with pytest.raises(OverflowError) as e:
            qv.shrink_eigenvalues(values, 0.5, method="blocked")
        assert str(e.value) == TOO_LARGE
    else:
        got = qv.shrink_eigenvalues(values, 0.5, method="blocked")
        assert got[0] == result
        np.testing.assert_allclose(got[1:], want[1:], rtol=4e-15, atol=0)
