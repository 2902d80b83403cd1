"""Noise variance and the two spike detectors: detect_spikes_bema and detect_spikes_tracy_widom."""
import math
import struct
import sys
from fractions import Fraction

import numpy as np
import pytest
from scipy.special import ndtri

import quorvalen as qv
from helpers import assert_result_array
from reference import marchenko_pastur_sample

MP_COEFFS = (0.999995823, -0.333211332, -0.0106766617, -0.000758816762, -0.00256753402)


def mp_median(d):
    """The quartic in d, term by term as a sum of increasing powers (plain double arithmetic)."""
    a = d * MP_COEFFS[1] + MP_COEFFS[0]
    a = a + d * (d * MP_COEFFS[2])
    a = a + d * (d * (d * MP_COEFFS[3]))
    return a + d * (d * (d * (d * MP_COEFFS[4])))


def numpy_sigma2(values, c):
    v = np.sort(np.asarray(values, dtype=float))
    return float(np.median(v)) / mp_median(min(1.0, max(0.0, c)))


def bulk_edge(sigma2, c):
    s = math.sqrt(c) + 1.0
    return (s * s) * sigma2


def bema(values, c, margin=1.0):
    return qv.detect_spikes_bema(np.asarray(values, dtype=float), c, margin)


def tw(values, c, **kwargs):
    return qv.detect_spikes_tracy_widom(np.asarray(values, dtype=float), c, **kwargs)


DETECTORS = [bema, tw]


# --- noise variance ----------------------------------------------------------------------------

def test_marchenko_pastur_median_at_the_ends():
    # with one value v, sigma2 = v / m(c); m at c = 1 is the five coefficients summed in order,
    # and at the smallest positive c the linear term vanishes below half an ulp of m(0)
    m1 = (((MP_COEFFS[1] + MP_COEFFS[0]) + MP_COEFFS[2]) + MP_COEFFS[3]) + MP_COEFFS[4]
    assert bema([3.0], 1.0)["sigma2"] == 3.0 / m1
    assert bema([3.0], 5e-324)["sigma2"] == 3.0 / 0.999995823
    assert mp_median(1.0) == m1


@pytest.mark.parametrize("c", [1.0, 0.5, 0.1, 0.01, 1 / 3, 0.987654321, 1e-9])
@pytest.mark.parametrize("p", [1, 2, 3, 10, 101, 1000])
def test_sigma2_against_numpy(rng, c, p):
    values = rng.gamma(2.0, 0.7, size=p)
    for detector in DETECTORS:
        assert detector(values, c)["sigma2"] == numpy_sigma2(values, c)
    assert bema(values, c)["bulk_edge"] == bulk_edge(numpy_sigma2(values, c), c)


def test_sigma2_is_the_median_of_the_sorted_values():
    # an even count takes the mean of the two middle values, whatever the input order
    values = [9.0, 1.0, 4.0, 2.0]
    assert bema(values, 1.0)["sigma2"] == ((2.0 + 4.0) * 0.5) / mp_median(1.0)
    assert bema([5.0, 1.0, 3.0], 0.2)["sigma2"] == 3.0 / mp_median(0.2)


# --- both detectors on spiked Wishart samples ------------------------------------------------

@pytest.mark.parametrize("spikes,c,margin,expected", [
    ((), 0.5, 1.0, 0),
    ((12.0,), 0.5, 1.0, 1),
    ((12.0, 7.0, 4.0), 0.5, 1.0, 3),
    ((12.0, 7.0, 4.0), 0.5, 2.0, 2),       # margin 2 raises the threshold above the third spike
    ((12.0, 7.0, 4.0), 0.5, 5.0, 0),
    ((20.0, 10.0), 0.25, 1.0, 2),
    ((20.0, 1.2), 0.25, 1.0, 1),           # 1.2 is below the BBP threshold 1 + sqrt(c) = 1.5
    ((30.0, 15.0, 8.0, 5.0), 1.0, 1.0, 4),
])
def test_bema_on_spiked_wishart(spikes, c, margin, expected):
    rng = np.random.default_rng(11)
    p = 200
    values = marchenko_pastur_sample(p, c, rng, spikes)
    rng.shuffle(values)
    d = bema(values, c, margin)
    assert list(d) == ["k", "spike_indices", "bulk_edge", "sigma2"]
    assert d["k"] == expected and type(d["k"]) is int
    assert_result_array(d["spike_indices"], np.uint64)
    assert d["spike_indices"].tolist() == list(range(p - expected, p))
    assert d["sigma2"] == numpy_sigma2(values, c)
    assert d["sigma2"] == pytest.approx(1.0, rel=0.1)
    # the spikes are exactly the sorted values above max(margin, 1) times the edge
    threshold = max(margin, 1.0) * d["bulk_edge"]
    assert np.count_nonzero(values > threshold) == expected


@pytest.mark.parametrize("spikes,c,sigma2,expected", [
    ((12.0, 7.0, 4.0), 0.5, None, 3),
    ((12.0, 7.0, 4.0), 0.5, 1.0, 3),
    ((20.0, 1.2), 0.25, 1.0, 1),
    ((6.0,), 1.0, None, 1),
    ((6.0,), 1.0, 10.0, 0),                # a large given noise variance hides the spike
])
def test_tracy_widom_on_spiked_wishart(spikes, c, sigma2, expected):
    rng = np.random.default_rng(12)
    p = 200
    values = marchenko_pastur_sample(p, c, rng, spikes)
    d = tw(values[::-1].copy(), c, sigma2=sigma2)
    assert list(d) == ["k", "spike_indices", "bulk_edge", "sigma2"]
    assert d["k"] == expected
    assert d["spike_indices"].tolist() == list(range(p - expected, p))
    assert d["sigma2"] == (numpy_sigma2(values, c) if sigma2 is None else sigma2)


def test_tracy_widom_null_rate():
    # pure noise with the true variance: the largest eigenvalue exceeds the 95% edge quantile
    # only now and then
    rng = np.random.default_rng(13)
    found = [tw(marchenko_pastur_sample(100, 0.5, rng), 0.5, sigma2=1.0)["k"] for _ in range(40)]
    assert sum(k > 0 for k in found) <= 8


# --- the Tracy-Widom threshold, read back exactly -------------------------------------------

def next_up(x):
    return math.nextafter(x, math.inf)


def tw_threshold(c, sigma2, significance):
    """The largest double that is not a spike for one eigenvalue (p = 1), found by bisection
    over the ordered non-negative doubles."""
    def bits(x):
        return struct.unpack("<q", struct.pack("<d", x))[0]

    def value(b):
        return struct.unpack("<d", struct.pack("<q", b))[0]

    def spike(x):
        return tw([x], c, sigma2=sigma2, significance=significance)["k"] == 1

    lo, hi = 0, bits(sys.float_info.max)
    assert not spike(value(lo)) and spike(value(hi))
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if spike(value(mid)):
            hi = mid
        else:
            lo = mid
    return value(lo)


def acklam(q):
    """Acklam's approximation, in the evaluation order of the detector."""
    a = [-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
         1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00]
    b = [-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
         6.680131188771972e+01, -1.328068155288572e+01]
    cc = [-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
          -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00]
    d = [7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
         3.754408661907416e+00]

    def horner(coef, r):
        acc = coef[0]
        for k in coef[1:]:
            acc = acc * r + k
        return acc

    if q < 0.02425:
        r = math.sqrt(math.log(q) * -2.0)
        return horner(cc, r) / (horner(d, r) * r + 1.0)
    if q <= 0.97575:
        t = q - 0.5
        r = t * t
        return (t * horner(a, r)) / (horner(b, r) * r + 1.0)
    r = math.sqrt(math.log(1.0 - q) * -2.0)
    return -horner(cc, r) / (1.0 + r * horner(d, r))


def tw_quantile(z):
    z2 = z * z
    z3 = z * z2
    z4 = z * z3
    return (((1.2875017 * z + -0.22583256) + -0.19271855 * z2) + 0.01126996 * z3) + 0.01710372 * z4


def threshold_formula(c, sigma2, significance, p=1):
    s = 1.0 + math.sqrt(c)
    edge = (s * s) * sigma2
    n = p / c
    q = min(1.0, max(1e-300, 1.0 - significance))
    t = tw_quantile(acklam(q))
    return edge + (t * (math.pow(s, 1.3333333333333333) * sigma2)) / math.pow(n, 0.6666666666666666)


def tw_from_threshold(threshold, c, sigma2):
    s = 1.0 + math.sqrt(c)
    return (threshold - (s * s) * sigma2) * (1.0 / c) ** (2 / 3) / (s ** (4 / 3) * sigma2)


def z_from_tw(t):
    """The root of the Tracy-Widom quartic by bisection (it increases on [-3.5, 4])."""
    lo, hi = -3.5, 4.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if tw_quantile(mid) < t:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


SIGNIFICANCES = [0.05, 0.5, 0.01, 0.1, 0.3, 0.7, 0.9, 0.99, 0.975, 0.02425, 0.97575, 0.024, 0.976,
                 1e-3, 0.999, 3e-4]


@pytest.mark.parametrize("significance", SIGNIFICANCES)
def test_tracy_widom_threshold(significance):
    c, sigma2 = 0.01, 1.0
    threshold = tw_threshold(c, sigma2, significance)
    # the threshold follows the stated evaluation order to the last bit
    assert threshold == threshold_formula(c, sigma2, significance)
    # and the quantile it implies is the normal quantile within Acklam's accuracy
    z = z_from_tw(tw_from_threshold(threshold, c, sigma2))
    assert z == pytest.approx(ndtri(1.0 - significance), rel=1.2e-9, abs=1e-12)


@pytest.mark.parametrize("q", np.concatenate([np.linspace(1e-6, 1 - 1e-6, 301),
                                              [1e-300, 1e-100, 1e-20, 0.02425, 0.97575]]))
def test_acklam_reference_accuracy(q):
    # the published coefficients are accurate to about 1.15e-9 relative
    assert acklam(q) == pytest.approx(ndtri(q), rel=1.2e-9, abs=1e-12)


def test_significance_half_and_005():
    # significance 0.5: z = 0, tw = -0.22583256; significance 0.05: q = 0.95 in the central region
    assert acklam(0.5) == 0.0 and tw_quantile(0.0) == -0.22583256
    c, sigma2 = 0.01, 1.0
    s = 1.1
    exact_half = (s * s) + (-0.22583256 * math.pow(s, 1.3333333333333333)) / math.pow(100.0, 0.6666666666666666)
    assert tw_threshold(c, sigma2, 0.5) == exact_half
    assert acklam(0.95) == pytest.approx(1.6448536269514722, rel=1.2e-9)
    assert tw_quantile(acklam(0.95)) == pytest.approx(1.5458633407, abs=1e-9)
    assert tw_threshold(c, sigma2, 0.05) == threshold_formula(c, sigma2, 0.05)


def test_threshold_scales_with_n_and_sigma2(rng):
    # with p values the threshold uses n = p / c; a value just above it is a spike, one on it is not
    p, c, sigma2 = 50, 0.5, 2.0
    t = threshold_formula(c, sigma2, 0.05, p=p)
    base = rng.uniform(0, 1.0, size=p - 1)
    assert tw(np.append(base, t), c, sigma2=sigma2)["k"] == 0
    assert tw(np.append(base, next_up(t)), c, sigma2=sigma2)["k"] == 1


@pytest.mark.parametrize("significance", [2.0 ** -54, 1e-20, 1e-300, 5e-324])
def test_tiny_significance_finds_nothing(significance):
    # 1 - significance rounds to 1: the quantile is not a number and no value is a spike
    assert tw([1.0, 2.0, 1e300], 0.5, significance=significance)["k"] == 0
    assert tw([1.0, 2.0, 1e300], 0.5, sigma2=1.0, significance=significance)["k"] == 0


def test_smallest_representable_significance_still_detects():
    d = tw([1.0, 1.0, 1e300], 0.5, significance=2.0 ** -53)
    assert d["k"] == 1


def test_negative_threshold_makes_every_value_a_spike():
    # few values, c = 1, significance 0.9: tw is about -2.2 and the threshold lies below 0
    assert threshold_formula(1.0, 1.0, 0.9) < 0
    d = tw([0.0], 1.0, sigma2=1.0, significance=0.9)
    assert d["k"] == 1 and d["spike_indices"].tolist() == [0]
    d = tw([0.5, 0.0], 1.0, sigma2=0.1, significance=0.99)
    assert threshold_formula(1.0, 0.1, 0.99, p=2) < 0
    assert d["k"] == 2 and d["spike_indices"].tolist() == [0, 1]


def test_tracy_widom_quartic_turns_back_far_out():
    # below z of about -5.4 the quartic term makes tw positive again: significance close to 1
    z = acklam(1.0 - (1.0 - 1e-9))
    assert z < -5.4 and tw_quantile(z) > 0
    significance = 1.0 - 1e-9
    assert tw_threshold(0.01, 1.0, significance) == threshold_formula(0.01, 1.0, significance)
    assert tw_threshold(0.01, 1.0, significance) > bulk_edge(1.0, 0.01)


# --- edge cases of both detectors ------------------------------------------------------------

@pytest.mark.parametrize("detector", DETECTORS)
def test_empty(detector):
    for kwargs in ({}, {"sigma2": 2.0}) if detector is tw else ({},):
        d = detector([], 0.5, **kwargs)
        assert d["k"] == 0 and d["bulk_edge"] == 0.0 and d["sigma2"] == 0.0
        assert_result_array(d["spike_indices"], np.uint64)
        assert d["spike_indices"].size == 0


@pytest.mark.parametrize("v", [0.0, 1e-300, 1.0, 7.5, 1e300])
@pytest.mark.parametrize("c", [1.0, 0.5, 0.01])
def test_single_value_is_no_spike(v, c):
    d = bema([v], c)
    assert d["k"] == 0
    assert d["sigma2"] == v / mp_median(c) and d["sigma2"] >= v
    assert tw([v], c)["k"] == 0


@pytest.mark.parametrize("c", [1.0, 0.3])
@pytest.mark.parametrize("p", [2, 3, 50, 1001])
def test_all_equal(c, p):
    values = np.full(p, 2.5)
    assert bema(values, c)["k"] == 0
    assert tw(values, c)["k"] == 0


@pytest.mark.parametrize("values,expected", [
    ([0, 0, 0, 5], [3]),
    ([0, 5, 0, 1, 0], [3, 4]),
    ([0, 0, 0, 0, 1e-300, 2, 3], [4, 5, 6]),
    ([0, 0, 0, 0, 0, 0], []),
])
def test_more_than_half_zero(values, expected):
    # the median and the noise variance are 0, so every positive value is a spike
    for detector in DETECTORS:
        d = detector(values, 0.5)
        assert d["sigma2"] == 0.0 and d["bulk_edge"] == 0.0
        assert d["spike_indices"].tolist() == expected and d["k"] == len(expected)


def test_c_one_edge():
    d = bema([1.0, 2.0, 3.0], 1.0)
    assert d["bulk_edge"] == 4.0 * d["sigma2"]
    assert d["sigma2"] == 2.0 / ((((MP_COEFFS[1] + MP_COEFFS[0]) + MP_COEFFS[2]) + MP_COEFFS[3])
                                 + MP_COEFFS[4])


SPIKED = [1.0, 0.9, 1.1, 1.05, 0.95, 1.02, 6.0, 9.0]


@pytest.mark.parametrize("margin", [0.5, -2.0, math.nan, 0.0, -math.inf, 1.0])
def test_margin_at_most_one_acts_as_one(margin):
    got, ref = bema(SPIKED, 0.1, margin), bema(SPIKED, 0.1, 1.0)
    assert got["k"] == ref["k"] == 2
    assert got["spike_indices"].tolist() == ref["spike_indices"].tolist() == [6, 7]
    assert (got["bulk_edge"], got["sigma2"]) == (ref["bulk_edge"], ref["sigma2"])


def test_margin_infinite_or_large():
    assert bema(SPIKED, 0.1, math.inf)["k"] == 0
    edge = bema(SPIKED, 0.1)["bulk_edge"]
    assert bema(SPIKED, 0.1, 6.0 / edge)["k"] == 1      # 6.0 sits on the threshold: not a spike
    assert bema(SPIKED, 0.1, 5.999 / edge)["k"] == 2


def test_bema_tie_at_the_threshold():
    # median 1 for [1, 1, 1, x]: the threshold is margin * (1 + sqrt c)^2 / m(c), exactly
    c, margin = 0.3, 1.7
    threshold = margin * bulk_edge(1.0 / mp_median(c), c)
    assert bema([1.0, 1.0, 1.0, threshold], c, margin)["k"] == 0
    assert bema([1.0, 1.0, 1.0, next_up(threshold)], c, margin)["k"] == 1
    assert bema([1.0, 1.0, 1.0, 1.0, 1.0, threshold, next_up(threshold)], c, margin)["k"] == 1


def test_spikes_form_the_top_block():
    # a value above the threshold below a value that is not cannot exist in sorted order, so the
    # spikes are always the top positions
    values = [1.0, 1.0, 1.0, 1.0, 1.0, 50.0, 40.0, 30.0]
    d = bema(values, 0.2)
    assert d["spike_indices"].tolist() == [5, 6, 7]


@pytest.mark.parametrize("detector", DETECTORS)
def test_any_order_same_result(detector, rng):
    values = marchenko_pastur_sample(120, 0.4, rng, (9.0, 5.0))
    ref = detector(values, 0.4)
    for perm in (values[::-1].copy(), rng.permutation(values), np.sort(values)):
        d = detector(perm, 0.4)
        assert d["k"] == ref["k"] == 2
        assert d["spike_indices"].tolist() == ref["spike_indices"].tolist() == [118, 119]
        assert (d["bulk_edge"], d["sigma2"]) == (ref["bulk_edge"], ref["sigma2"])


def test_spec_example_index_after_sorting():
    d = bema([5.0, 1.0, 1.1, 0.9, 1.05], 0.1)
    assert d["k"] == 1 and d["spike_indices"].tolist() == [4]


def test_tiny_negatives_become_zero():
    # within the tolerance a negative value counts as 0
    d = bema([-1e-12, -1e-12, -1e-12, 0.5], 0.5)
    assert d["sigma2"] == 0.0 and d["spike_indices"].tolist() == [3]


# --- near the top of the double range ----------------------------------------------------------

DBL_MAX = sys.float_info.max


def exact_sigma2(values, c):
    """The median in exact rationals, rounded once, over the quartic of c."""
    v = sorted(values)
    p = len(v)
    median = Fraction(v[p // 2]) if p % 2 else (Fraction(v[p // 2 - 1]) + Fraction(v[p // 2])) / 2
    return float(median) / mp_median(min(1.0, max(0.0, c)))


@pytest.mark.parametrize("values, c, spikes", [
    ([1.0, 1.5e308, 1.6e308, 1.7e308], 1e-12, [2, 3]),   # the middle two sum to 3.1e308
    ([1.0, 2.0, 1.7e308, 1.7e308, DBL_MAX, DBL_MAX], 1e-12, [4, 5]),
    ([1.7e308, DBL_MAX], 1e-12, [1]),
    ([9e307, 9e307, 9e307, 9e307], 0.01, []),
])
def test_noise_variance_of_an_even_count_near_the_largest_double(values, c, spikes):
    sigma2 = exact_sigma2(values, c)
    assert math.isfinite(sigma2)
    for detector in DETECTORS:
        d = detector(values, c)
        assert d["sigma2"] == sigma2
        assert d["bulk_edge"] == bulk_edge(sigma2, c)
        assert d["spike_indices"].tolist() == spikes
    for entry in (qv.analyze_spikes, qv.estimate_population_eigenvalues, qv.deconvolve_spiked):
        d = entry(np.array(values), c)
        assert (d["sigma2"], d["bulk_edge"], d["k"]) == (sigma2, bulk_edge(sigma2, c), len(spikes))


def test_cleaning_noise_variance_of_an_even_count_near_the_largest_double():
    diagonal = [1e308] * 4
    out = qv.clean_correlation_matrix(np.diag(diagonal), 1e-12)
    assert out["sigma2"] == exact_sigma2(diagonal, 1e-12)


def exact_threshold(c, sigma2, significance, p=1):
    """bulk edge + tw sigma2 (1 + sqrt c)^(4/3) / n^(2/3) in exact rationals from the
    rounded factors (the quantile, the two powers, s^2), rounded once."""
    s = 1.0 + math.sqrt(c)
    t = tw_quantile(acklam(min(1.0, max(1e-300, 1.0 - significance))))
    value = Fraction(s * s) * Fraction(sigma2) + (Fraction(t) * Fraction(
        math.pow(s, 1.3333333333333333)) * Fraction(sigma2)) / Fraction(
        math.pow(p / c, 0.6666666666666666))
    return float(value)


@pytest.mark.parametrize("significance", [0.01, 0.9, 1e-3, 0.05])
@pytest.mark.parametrize("sigma2", [1e308, DBL_MAX / 4.5])
def test_tracy_widom_threshold_near_the_largest_double(sigma2, significance):
    # tw times s^(4/3) sigma2 passes the largest double (at 0.9 below it) before the
    # division by n^(2/3) brings it back: the threshold stays what it is in the double range
    c = 0.01
    threshold = tw_threshold(c, sigma2, significance)
    assert threshold == pytest.approx(exact_threshold(c, sigma2, significance), rel=4e-16)
