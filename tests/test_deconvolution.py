"""deconvolve_spiked: spike removal, the bulk grid, the bulk Stieltjes sums by every path,
the El Karoui inversion and the result dict."""
import itertools
import math
import sys
from fractions import Fraction

import numpy as np
import pytest

import quorvalen as qv
from helpers import assert_result_array, is_panic, under_address_sanitizer
from reference import exact_sums_at, fma, marchenko_pastur_sample

TOP_KEYS = ["k", "spikes", "spike_sample", "bulk_edge", "sigma2", "bulk"]
BULK_KEYS = ["lambda_grid", "density", "w_re", "sample_stieltjes_real", "sample_stieltjes_imag",
             "population_stieltjes_real", "population_stieltjes_imag"]
CONCRETE = ["naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
            "blocked_hybrid", "adaptive", "fft5", "fft3", "fft2", "treecode", "chebcode",
            "chebcode_fast", "chebcode_xtreme", "chebcode_balanced", "ewald", "dst", "hodlr"]
BLOCKED = ["blocked", "blocked_tiled", "blocked_windowed", "blocked_hybrid"]
CHEBYSHEV = ["chebcode", "chebcode_fast", "chebcode_xtreme", "chebcode_balanced"]
FFT = ["fft5", "fft3", "fft2"]
# Methods without a form at off-source points here: they run the exact per-point sums.
EXACT_PER_POINT = ["treecode", "ewald", "dst", "hodlr", "adaptive"]
# Relative error of the sample transform against the exact sums (max over the grid,
# relative to the largest value).
TOLERANCE = {**{m: 1e-13 for m in CONCRETE}, "chebcode": 1e-8, "chebcode_balanced": 1e-8,
             "chebcode_fast": 5e-8, "chebcode_xtreme": 1e-11, "fft5": 2e-4, "fft3": 2e-4,
             "fft2": 2e-4}
DBL_MAX = sys.float_info.max


def mp_quantiles(p, c):
    """The p quantiles (k + 1/2)/p of the Marchenko-Pastur law with unit variance."""
    a, b = (1 - math.sqrt(c)) ** 2, (1 + math.sqrt(c)) ** 2
    x = np.linspace(a, b, 100_001)
    dens = np.sqrt(np.clip((b - x) * (x - a), 0, None)) / (2 * np.pi * c * x)
    cdf = np.concatenate([[0.0], np.cumsum((dens[1:] + dens[:-1]) * 0.5 * np.diff(x))])
    return np.interp((np.arange(p) + 0.5) / p, cdf / cdf[-1], x)


def spiked(p, c, spikes):
    v = mp_quantiles(p, c)
    v[p - len(spikes):] = sorted(spikes)
    return v


def bulk_of(values, result):
    return np.sort(values)[:values.size - result["k"]]


def grid_reference(lo_value, hi_value, n):
    """The grid in plain double arithmetic: pad, lower end clamped at zero, uniform step."""
    rng_ = hi_value - lo_value
    pad = 0.2 * rng_ if rng_ > 0 else 0.2
    lo = max(lo_value - pad, 0.0)
    hi = hi_value + pad
    step = (hi - lo) / (float(n) - 1.0) if n >= 2 else 0.0
    return np.array([lo + float(i) * step for i in range(n)])


def sample_m(bulk_dict):
    return bulk_dict["sample_stieltjes_real"] + 1j * bulk_dict["sample_stieltjes_imag"]


def m_reference(grid, bulk, eta):
    """m = (1/N) sum_l 1/(l - x - i*eta), with positive imaginary part."""
    s = exact_sums_at(grid, bulk, eta)
    return (-s.real + 1j * s.imag) / bulk.size


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def same_bulk(r1, r2):
    return all(same(r1["bulk"][key], r2["bulk"][key]) for key in BULK_KEYS)


@pytest.fixture(scope="module")
def wishart():
    """A spiked Wishart sample: population eigenvalues 1 with three spikes, c = 0.5."""
    p, c, planted = 500, 0.5, (15.0, 8.0, 5.0)
    values = marchenko_pastur_sample(p, c, np.random.default_rng(8), spikes=planted)
    return values, c, planted


# ---------------------------------------------------------------------------------------
# The deconvolution on a sample with a known population


@pytest.mark.parametrize("method", ["auto", "blocked", "autovec", "fft5", "chebcode_xtreme"])
@pytest.mark.parametrize("eta,mean_tol", [(None, 0.08), (0.02, 0.03)])
def test_wishart_sample_recovers_the_population(wishart, method, eta, mean_tol):
    values, c, planted = wishart
    r = qv.deconvolve_spiked(values, c, eta=eta, method=method)
    assert r["k"] == 3
    assert np.all(np.diff(r["spikes"]) < 0) and np.all(np.diff(r["spike_sample"]) < 0)
    np.testing.assert_allclose(r["spikes"], planted, rtol=0.15)
    assert same(r["spike_sample"], np.sort(values)[::-1][:3])
    b = r["bulk"]
    x, dens = b["lambda_grid"], b["density"]
    mass = np.trapezoid(dens, x) if hasattr(np, "trapezoid") else np.trapz(dens, x)
    assert abs(mass - 1.0) < 0.05
    bulk = bulk_of(values, r)
    inside = (x >= bulk[0]) & (x <= bulk[-1])
    assert dens[inside].min() >= -1e-12
    # The density lives on the Marchenko-Pastur support of the unit population, and the
    # population points it belongs to average to the population value 1.
    a, e = (1 - math.sqrt(c)) ** 2, (1 + math.sqrt(c)) ** 2
    outside = (x < a - 0.15) | (x > e + 0.15)
    assert np.abs(dens[outside]).max() < 0.02
    weighted = np.sum(dens * b["w_re"]) / np.sum(dens)
    assert abs(weighted - 1.0) < mean_tol


def test_spikes_are_those_of_the_population_estimate(wishart):
    values, c, _ = wishart
    r = qv.deconvolve_spiked(values, c)
    est = qv.estimate_population_eigenvalues(values, c)
    assert r["k"] == est["k"]
    assert same(r["spikes"], est["spikes"]) and same(r["spike_sample"], est["spike_sample"])
    assert r["bulk_edge"] == est["bulk_edge"] and r["sigma2"] == est["sigma2"]


def test_inversion_in_plain_double_arithmetic(wishart):
    """density, w_re and W*m follow from x, m, eta and c with each operation rounded once."""
    values, c, _ = wishart
    eta = 0.03
    r = qv.deconvolve_spiked(values, c, n_points=301, eta=eta, method="blocked")
    b = r["bulk"]
    x, m_re, m_im = b["lambda_grid"], b["sample_stieltjes_real"], b["sample_stieltjes_imag"]
    zm_re = x * m_re - eta * m_im
    zm_im = eta * m_re + x * m_im
    w_re_ = (1.0 - c) - zm_re * c
    w_im_ = (-c) * zm_im
    q = w_im_ * w_im_ + w_re_ * w_re_
    assert np.all(q > 0)
    assert same(b["w_re"], (eta * w_im_ + x * w_re_) / q)
    pop_re = m_re * w_re_ - m_im * w_im_
    pop_im = m_re * w_im_ + m_im * w_re_
    assert same(b["population_stieltjes_real"], pop_re)
    assert same(b["population_stieltjes_imag"], pop_im)
    assert same(b["density"], pop_im / np.pi)


# ---------------------------------------------------------------------------------------
# The bulk sums by path


@pytest.mark.parametrize("method", CONCRETE + ["auto", "speed_auto", "accuracy_auto"])
@pytest.mark.parametrize("parallel", [False, True])
def test_sums_agree_with_the_exact_sums(wishart, method, parallel):
    values, c, _ = wishart
    r = qv.deconvolve_spiked(values, c, eta=0.02, method=method, parallel=parallel)
    bulk = bulk_of(values, r)
    ref = m_reference(r["bulk"]["lambda_grid"], bulk, 0.02)
    err = np.abs(sample_m(r["bulk"]) - ref).max() / np.abs(ref).max()
    tol = TOLERANCE.get(method, 5e-8)
    assert err <= tol


@pytest.mark.parametrize("cutoff", [None, 2.0])
@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("method", EXACT_PER_POINT)
def test_tree_and_grid_methods_take_the_exact_per_point_sums(wishart, method, cutoff, parallel):
    values, c, _ = wishart
    ref = qv.deconvolve_spiked(values, c, method="autovec", cutoff=cutoff)
    r = qv.deconvolve_spiked(values, c, method=method, cutoff=cutoff, parallel=parallel)
    assert same_bulk(r, ref)


@pytest.mark.parametrize("method,cutoff", [
    ("naive", None), ("autovec", None), ("autovec", 3.0), ("blocked_autovec", None),
    ("blocked_autovec", 3.0), *[(m, None) for m in CHEBYSHEV], *[(m, None) for m in FFT]])
def test_serial_and_parallel_give_the_same_bits(wishart, method, cutoff):
    values, c, _ = wishart
    serial = qv.deconvolve_spiked(values, c, n_points=601, method=method, cutoff=cutoff)
    par = qv.deconvolve_spiked(values, c, n_points=601, method=method, cutoff=cutoff, parallel=True)
    assert same_bulk(serial, par)


@pytest.mark.parametrize("method", BLOCKED)
@pytest.mark.parametrize("cutoff", [None, 3.0])
def test_blocked_path_serial_and_parallel_agree_to_rounding(wishart, method, cutoff):
    values, c, _ = wishart
    serial = qv.deconvolve_spiked(values, c, n_points=601, method=method, cutoff=cutoff)
    par = qv.deconvolve_spiked(values, c, n_points=601, method=method, cutoff=cutoff, parallel=True)
    ref = qv.deconvolve_spiked(values, c, n_points=601, method="blocked", cutoff=cutoff)
    assert same_bulk(serial, ref)  # the four codes share one kernel
    np.testing.assert_allclose(sample_m(par["bulk"]), sample_m(serial["bulk"]), rtol=1e-13,
                               atol=1e-13 * np.abs(sample_m(serial["bulk"])).max())


@pytest.mark.parametrize("values", [[0.7], [3.0] * 5, [1.0, 1.0, 2.0], [0.0, 0.0, 0.0, 5.0]])
@pytest.mark.parametrize("method", ["blocked", "autovec", "naive", "fft5", "chebcode_fast",
                                    "chebcode_xtreme"])
@pytest.mark.parametrize("parallel", [False, True])
def test_degenerate_bulks_on_every_path(values, method, parallel):
    """One value, equal values, repeated values, a bulk of zeros (sigma2 = 0: the positive
    value is a spike whose debiased value is not a number)."""
    values = np.array(values)
    r = qv.deconvolve_spiked(values, 0.5, n_points=31, method=method, parallel=parallel)
    bulk = bulk_of(values, r)
    ref = m_reference(r["bulk"]["lambda_grid"], bulk, 0.1 / math.sqrt(bulk.size))
    err = np.abs(sample_m(r["bulk"]) - ref).max() / np.abs(ref).max()
    assert err <= (1e-5 if method in FFT else 1e-15)
    if values.max() == 5.0:
        assert r["k"] == 1 and np.isnan(r["spikes"][0]) and r["spike_sample"][0] == 5.0


@pytest.mark.parametrize("method", FFT + CHEBYSHEV + ["autovec", "naive", "adaptive"])
def test_cutoff_is_ignored_outside_the_windowed_forms(wishart, method):
    values, c, _ = wishart
    assert same_bulk(qv.deconvolve_spiked(values, c, method=method, cutoff=0.5),
                     qv.deconvolve_spiked(values, c, method=method))


def test_fft_codes_are_one_path(wishart):
    values, c, _ = wishart
    results = [qv.deconvolve_spiked(values, c, method=m) for m in FFT]
    assert same_bulk(results[0], results[1]) and same_bulk(results[0], results[2])


# ---------------------------------------------------------------------------------------
# The FFT path on a tied bulk: the bulk grid is padded by 0.2 on each side, the FFT grid
# by 1000 eta, so with a small eta most grid points lie beyond the FFT grid.

FFT_BOUND = 2e-3  # the FFT methods' bound on the sample transform, relative to |m|


def population_reference(x, m, eta, c):
    """W*m = ((1 - c) - c*z*m) * m, z = x + i*eta, in complex arithmetic."""
    return ((1.0 - c) - c * (x + 1j * eta) * m) * m


def population_slack(x, m, eta, c, dm):
    """The most W*m moves when m moves by at most dm: dm * (|1 - c| + c*|z|*(2|m| + dm))."""
    return dm * (abs(1.0 - c) + c * np.abs(x + 1j * eta) * (2.0 * np.abs(m) + dm))


def check_tied_bulk(n_bulk, eta, n_points, method, parallel):
    values, c = np.ones(n_bulk), 0.5
    r = qv.deconvolve_spiked(values, c, n_points, eta, method=method, parallel=parallel)
    assert r["k"] == 0
    b = r["bulk"]
    x = b["lambda_grid"]
    e = 0.1 / math.sqrt(n_bulk) if eta is None else eta
    s = exact_sums_at(x, values, e, chunk=max(1, 2_000_000 // n_bulk))
    ref = (-s.real + 1j * s.imag) / n_bulk
    m = sample_m(b)
    dm = FFT_BOUND * np.abs(ref)
    assert np.all(np.abs(m - ref) <= dm)
    # Beyond the FFT grid the points are summed exactly.
    beyond = np.abs(x - 1.0) > 1000.0 * e
    assert np.all(np.abs(m[beyond] - ref[beyond]) <= 1e-10 * np.abs(ref[beyond]))
    # The inversion carries the sample transform's bound over to W*m and the density.
    pop = b["population_stieltjes_real"] + 1j * b["population_stieltjes_imag"]
    pop_ref = population_reference(x, ref, e, c)
    slack = population_slack(x, ref, e, c, dm)
    assert np.all(np.abs(pop - pop_ref) <= slack)
    assert np.all(np.abs(b["density"] - pop_ref.imag / np.pi) <= slack / np.pi)
    # The blocked path agrees to the same bounds.
    blocked = qv.deconvolve_spiked(values, c, n_points, eta, method="blocked")["bulk"]
    assert np.all(np.abs(m - sample_m(blocked)) <= dm)
    assert np.all(np.abs(b["density"] - blocked["density"]) <= slack / np.pi)
    return b, blocked


@pytest.mark.parametrize("n_bulk", [10, 1000, 60000])
@pytest.mark.parametrize("eta", [None, 1e-5, 1e-6])
@pytest.mark.parametrize("method,parallel,n_points", [
    ("fft5", False, 5), ("fft5", False, 201), ("fft5", False, 1001), ("fft3", True, 201),
    ("fft2", False, 201), ("auto", False, 201), ("auto", True, 201)])
def test_tied_bulk_on_the_fft_path(n_bulk, eta, method, parallel, n_points):
    check_tied_bulk(n_bulk, eta, n_points, method, parallel)


@pytest.mark.parametrize("parallel", [False, True])
def test_large_tied_bulk_on_the_default_road(parallel):
    """300000 values: the default eta pads the FFT grid by 0.18, less than the bulk grid."""
    check_tied_bulk(300_000, None, 201, "auto", parallel)


@pytest.mark.parametrize("n_bulk,eta,method", [(10, 1e-6, "fft5"), (60000, 1e-5, "auto")])
def test_tied_bulk_far_points_take_their_own_sums(n_bulk, eta, method):
    """Off a tied bulk at 1 the sample transform is -1/(x - 1) to within (eta/(x - 1))^2."""
    b, blocked = check_tied_bulk(n_bulk, eta, 5, method, False)
    np.testing.assert_allclose(b["sample_stieltjes_real"], [5.0, 10.0, 0.0, -10.0, -5.0],
                               rtol=1e-8, atol=1e-6)
    np.testing.assert_allclose(b["sample_stieltjes_real"], blocked["sample_stieltjes_real"],
                               rtol=1e-12, atol=1e-6)


def blocked_sums(grid, bulk, eta, t=None):
    """The blocked kernel's arithmetic per point: re = fma(d, w, re), im = eta * sum of w."""
    eta2 = eta * eta
    out = []
    for x in grid:
        re, sw = 0.0, 0.0
        for v in bulk:
            d = x - v
            if t is not None and not abs(d) <= t:
                continue
            w = 1.0 / fma(d, d, eta2)
            re = fma(d, w, re)
            sw = sw + w
        out.append((re, eta * sw))
    return out


def per_point_sums(grid, bulk, eta, form, t=None):
    """The per-point forms: plain sums of d*w and w (exact, windowed) or of d*w and eta*w."""
    eta2 = eta * eta
    out = []
    for x in grid:
        sel = bulk
        if form == "windowed":
            lo = int(np.searchsorted(bulk, x - t, side="left"))
            hi = int(np.searchsorted(bulk, x + t, side="right"))
            sel = bulk[lo:hi]
        re, sw = 0.0, 0.0
        for v in sel:
            d = x - v
            w = 1.0 / (d * d + eta2) if form == "naive" else 1.0 / fma(d, d, eta2)
            re = re + d * w
            sw = sw + (eta * w if form == "naive" else w)
        out.append((re, sw if form == "naive" else eta * sw))
    return out


def as_m(sums, n_bulk):
    r = 1.0 / n_bulk
    s = np.array(sums)
    return r * (-s[:, 0]), r * s[:, 1]


# A small bulk on [0, 1] that holds the first five points of its own seven-point grid.
ON_GRID = np.array([*grid_reference(0.0, 1.0, 7)[:5], 1.0, 0.55, 0.3, 0.95])


@pytest.mark.parametrize("n_points", [1, 6, 7, 65, 200])
@pytest.mark.parametrize("drop", [0, 1])  # odd and even bulk counts
@pytest.mark.parametrize("cutoff", [None, 2.5])
def test_blocked_kernel_order_and_fused_operations(n_points, drop, cutoff):
    values = ON_GRID[:ON_GRID.size - drop]
    eta = 0.07
    r = qv.deconvolve_spiked(values, 1.0, n_points=n_points, eta=eta, method="blocked",
                             cutoff=cutoff)
    assert r["k"] == 0
    bulk = np.sort(values)
    b = r["bulk"]
    assert b["lambda_grid"].size == n_points
    t = None if cutoff is None else eta * cutoff
    m_re, m_im = as_m(blocked_sums(b["lambda_grid"], bulk, eta, t), bulk.size)
    assert same(b["sample_stieltjes_real"], m_re) and same(b["sample_stieltjes_imag"], m_im)


@pytest.mark.parametrize("method,cutoff,form", [
    ("autovec", None, "exact"), ("autovec", 2.5, "exact"), ("naive", None, "naive"),
    ("naive", 2.5, "naive"), ("blocked_autovec", None, "exact"),
    ("blocked_autovec", 2.5, "windowed"), ("hodlr", 2.5, "exact")])
@pytest.mark.parametrize("parallel", [False, True])
def test_per_point_forms(method, cutoff, form, parallel):
    eta = 0.07
    r = qv.deconvolve_spiked(ON_GRID, 1.0, n_points=13, eta=eta, method=method, cutoff=cutoff,
                             parallel=parallel)
    bulk = np.sort(ON_GRID)
    b = r["bulk"]
    t = None if cutoff is None else eta * cutoff
    m_re, m_im = as_m(per_point_sums(b["lambda_grid"], bulk, eta, form, t), bulk.size)
    assert same(b["sample_stieltjes_real"], m_re) and same(b["sample_stieltjes_imag"], m_im)


def test_a_grid_point_on_a_bulk_value_adds_one_over_eta():
    eta = 0.07
    values = np.array([0.0, 1.0])
    b = qv.deconvolve_spiked(values, 1.0, n_points=7, eta=eta, method="blocked")["bulk"]
    assert b["lambda_grid"][0] == 0.0
    # The value 0 adds 0 to the real sum and 1/eta2 to the weights; then the value 1.
    other = 1.0 / fma(-1.0, -1.0, eta * eta)
    assert b["sample_stieltjes_imag"][0] == 0.5 * (eta * (1.0 / (eta * eta) + other))
    assert b["sample_stieltjes_real"][0] == 0.5 * -(fma(-1.0, other, 0.0))


@pytest.mark.parametrize("method", ["blocked", "blocked_autovec"])
@pytest.mark.parametrize("parallel", [False, True])
def test_points_beyond_the_cutoff_window(method, parallel):
    """With c = 1 and no value within eta * cutoff, m = 0, W = 0 and w_re is the point."""
    values = np.linspace(1.0, 2.0, 11)
    r = qv.deconvolve_spiked(values, 1.0, n_points=50, eta=0.01, cutoff=1.0, method=method,
                             parallel=parallel)
    assert r["k"] == 0
    b = r["bulk"]
    x = b["lambda_grid"]
    far = np.array([np.abs(values - v).min() > 0.0101 for v in x])
    assert far.sum() > 10
    for key in BULK_KEYS[1:]:
        if key != "w_re":
            assert np.all(b[key][far] == 0.0)
    assert same(b["w_re"][far], x[far])
    # The methods that ignore the cut-off see every value.
    ignoring = qv.deconvolve_spiked(values, 1.0, n_points=50, eta=0.01, cutoff=1.0,
                                    method="autovec")["bulk"]
    assert np.all(ignoring["sample_stieltjes_imag"] > 0)


# ---------------------------------------------------------------------------------------
# The grid, eta and the method resolution


@pytest.mark.parametrize("values,n_points,lo,hi", [
    ([0.5], 200, 0.3, 0.7),                       # one value: absolute pad 0.2
    ([0.1], 200, 0.0, 0.30000000000000004),       # one value below its pad
    ([3.0] * 5, 41, 2.8, 3.2),                    # all equal
    (list(np.linspace(0.05, 1.05, 30)), 200, 0.0, 1.25),  # min - pad < 0: starts at 0.0
    ([0.5, 2.0, 1.0], 1, 0.2, None),              # one grid point: lo
    ([0.5, 2.0, 1.0], 6, 0.2, 2.3),
    ([0.5, 2.0, 1.0], 65, 0.2, 2.3),
])
def test_grid(values, n_points, lo, hi):
    values = np.array(values, dtype=float)
    r = qv.deconvolve_spiked(values, 0.5, n_points=n_points, method="autovec")
    assert r["k"] == 0
    g = r["bulk"]["lambda_grid"]
    assert same(g, grid_reference(values.min(), values.max(), n_points))
    assert g[0] == pytest.approx(lo, abs=1e-15)
    if lo == 0.0:
        assert g[0] == 0.0
    if hi is not None:
        assert g[-1] == pytest.approx(hi, rel=1e-14)
    assert all(r["bulk"][key].size == n_points for key in BULK_KEYS)


def test_single_value_infers_eta_from_one():
    r = qv.deconvolve_spiked(np.array([0.5]), 0.5, method="blocked")
    given = qv.deconvolve_spiked(np.array([0.5]), 0.5, eta=0.1, method="blocked")
    assert r["k"] == 0 and same_bulk(r, given)


def test_inferred_eta_and_method_count_the_bulk():
    """p = 100 with 4 spikes: eta = 0.1/sqrt(96) and "auto" resolved for 96 values."""
    values = spiked(100, 0.5, (30.0, 20.0, 12.0, 8.0))
    r = qv.deconvolve_spiked(values, 0.5)
    assert r["k"] == 4
    eta = 0.1 / math.sqrt(96)
    assert same_bulk(r, qv.deconvolve_spiked(values, 0.5, eta=eta, method="chebcode_fast"))
    par = qv.deconvolve_spiked(values, 0.5, parallel=True)
    assert same_bulk(par, qv.deconvolve_spiked(values, 0.5, eta=eta, method="chebcode_balanced"))
    assert not same_bulk(r, qv.deconvolve_spiked(values, 0.5, eta=0.01, method="chebcode_fast"))


@pytest.mark.parametrize("p,spikes,parallel,method", [
    (1003, (30.0, 20.0, 12.0, 8.0), True, "chebcode_balanced"),  # 999 values; p = 1003: chebf
    (20002, (30.0, 20.0, 12.0), False, "chebcode_fast"),          # 19999 values; p: fft5
    (50003, (30.0, 20.0, 12.0), False, "fft5"),                   # 50000 values: the row ending there
])
def test_auto_is_resolved_for_the_bulk_count(p, spikes, parallel, method):
    values = spiked(p, 0.5, spikes)
    for par in [True] if parallel else [False, None]:
        r = qv.deconvolve_spiked(values, 0.5, n_points=50, parallel=par)
        assert r["k"] == len(spikes)
        assert same_bulk(r, qv.deconvolve_spiked(values, 0.5, n_points=50, method=method))


def test_no_spike_takes_the_whole_spectrum_as_bulk():
    values = mp_quantiles(300, 0.5)
    r = qv.deconvolve_spiked(values, 0.5, method="autovec")
    assert r["k"] == 0 and r["spikes"].size == 0 and r["spike_sample"].size == 0
    given = qv.deconvolve_spiked(values, 0.5, eta=0.1 / math.sqrt(300), method="autovec")
    assert same_bulk(r, given)
    g = r["bulk"]["lambda_grid"]
    assert same(g, grid_reference(values.min(), values.max(), 200))


def test_inferred_eta_and_cutoff_spellings(wishart):
    values, c, _ = wishart
    ref = qv.deconvolve_spiked(values, c, method="blocked")
    for kwargs in ({"eta": None}, {"eta": "inferred"}, {"cutoff": None}, {"cutoff": "inferred"}):
        assert same_bulk(qv.deconvolve_spiked(values, c, method="blocked", **kwargs), ref)


def test_n_points_true_is_one_point():
    r = qv.deconvolve_spiked(np.array([1.0, 2.0]), 0.5, True)
    assert r["bulk"]["lambda_grid"].tolist() == [0.8]


# ---------------------------------------------------------------------------------------
# The result


def test_empty_spectrum():
    r = qv.deconvolve_spiked(np.zeros(0), 0.5)
    assert list(r) == TOP_KEYS
    assert r["k"] == 0 and type(r["k"]) is int
    assert r["bulk_edge"] == 0.0 and r["sigma2"] == 0.0
    assert list(r["bulk"]) == BULK_KEYS
    for a in [r["spikes"], r["spike_sample"], *r["bulk"].values()]:
        assert_result_array(a, np.float64)
        assert a.size == 0


def test_result_dict_and_independent_arrays(wishart):
    values, c, _ = wishart
    r = qv.deconvolve_spiked(values, c, n_points=123)
    assert list(r) == TOP_KEYS and list(r["bulk"]) == BULK_KEYS
    assert type(r["k"]) is int and type(r["bulk_edge"]) is float and type(r["sigma2"]) is float
    arrays = [r["spikes"], r["spike_sample"], *r["bulk"].values()]
    for a in arrays:
        assert_result_array(a, np.float64)
    assert r["spikes"].size == r["spike_sample"].size == r["k"]
    assert all(r["bulk"][key].size == 123 for key in BULK_KEYS)
    for a, b in itertools.combinations(arrays, 2):
        assert not np.shares_memory(a, b)
    before = r["bulk"]["density"].copy()
    r["bulk"]["lambda_grid"][:] = -1.0
    assert same(r["bulk"]["density"], before)


def test_input_is_not_changed(wishart):
    values, c, _ = wishart
    shuffled = np.random.default_rng(3).permutation(values)
    keep = shuffled.copy()
    r = qv.deconvolve_spiked(shuffled, c)
    assert same(shuffled, keep)
    assert same_bulk(r, qv.deconvolve_spiked(values, c))


# ---------------------------------------------------------------------------------------
# Extreme regularisations, extreme values and memory


def fraction_m(grid, bulk, eta, t=None):
    """m in exact rationals over the values within t of each point (all without t)."""
    e = Fraction(eta)
    out = []
    for x in grid:
        fx = Fraction(float(x))
        ds = [fx - Fraction(float(v)) for v in bulk if t is None or abs(x - v) <= t]
        re = sum((d / (d * d + e * e) for d in ds), Fraction(0))
        im = sum((e / (d * d + e * e) for d in ds), Fraction(0))
        out.append(complex(float(-re / len(bulk)), float(im / len(bulk))))
    return np.array(out)


@pytest.mark.parametrize("eta", [1e-200, 1e-160, 1e160, 1e200, 1e300])
@pytest.mark.parametrize("method,cutoff", [
    ("blocked", None), ("blocked", 3.0), ("autovec", None), ("naive", None),
    ("blocked_autovec", 3.0), ("chebcode", None), ("chebcode_fast", None)])
@pytest.mark.parametrize("parallel", [False, True])
def test_extreme_eta_gives_the_representable_sums(eta, method, cutoff, parallel):
    """Grid points on bulk values: a tiny eta makes the self term huge, a huge eta makes
    eta*eta overflow; the sums are still those of exact arithmetic."""
    values = ON_GRID
    r = qv.deconvolve_spiked(values, 1.0, n_points=7, eta=eta, method=method, cutoff=cutoff,
                             parallel=parallel)
    b = r["bulk"]
    bulk = np.sort(values)
    ref = fraction_m(b["lambda_grid"], bulk, eta, None if cutoff is None else eta * cutoff)
    m = sample_m(b)
    assert np.all(np.isfinite(m))
    # (huge eta: the real parts are subnormal, the absolute floor covers their rounding)
    np.testing.assert_allclose(m.real, ref.real, rtol=1e-12,
                               atol=1e-12 * np.abs(ref.real).max() + 1e-300)
    np.testing.assert_allclose(m.imag, ref.imag, rtol=1e-12, atol=0)
    for key in ["density", "w_re", "population_stieltjes_imag"]:
        assert np.all(np.isfinite(b[key])), key
    assert not np.any(np.isnan(b["population_stieltjes_real"]))


@pytest.mark.parametrize("method", [m for m in CONCRETE if m not in FFT] + ["auto"])
@pytest.mark.parametrize("parallel", [False, True])
def test_sums_keep_the_terms_whose_denominators_overflow(method, parallel):
    """A bulk as wide as eta = 1e154: at most grid points some d*d + eta*eta overflows
    while the sums stay finite. Those terms carry a quarter of m; the Chebyshev path has
    too many such points to sum them one by one and takes its scaled run."""
    values, eta = np.linspace(0.0, 1.2e154, 500), 1e154
    r = qv.deconvolve_spiked(values, 0.5, n_points=600, eta=eta, method=method,
                             parallel=parallel)
    assert r["k"] == 0
    grid = r["bulk"]["lambda_grid"].astype(np.longdouble)
    d = values.astype(np.longdouble)[None, :] - grid[:, None]
    e = np.longdouble(eta)
    den = d * d + e * e
    ref = ((d / den).sum(axis=1) + 1j * (e / den).sum(axis=1)) / values.size
    err = np.abs(sample_m(r["bulk"]) - ref.astype(np.complex128)).max() / np.abs(ref).max()
    assert err <= TOLERANCE.get(method, 5e-8)


def exact_inversion(x, m_re, m_im, eta, c):
    x, m_re, m_im, eta, c = (Fraction(float(v)) for v in (x, m_re, m_im, eta, c))
    zm_re, zm_im = x * m_re - eta * m_im, eta * m_re + x * m_im
    w_re_, w_im_ = (1 - c) - zm_re * c, -c * zm_im
    q = w_im_ * w_im_ + w_re_ * w_re_
    return {"w_re": (eta * w_im_ + x * w_re_) / q if q > 0 else x,
            "population_stieltjes_real": m_re * w_re_ - m_im * w_im_,
            "population_stieltjes_imag": m_re * w_im_ + m_im * w_re_}


@pytest.mark.parametrize("eta", [1e-200, 1e-155, 1e200])
@pytest.mark.parametrize("scale", [1.0, 1e100])
@pytest.mark.parametrize("c", [1.0, 0.5])
def test_inversion_at_extreme_eta_overflows_only_beyond_the_double_range(eta, scale, c):
    """The inversion of the returned m in exact rationals: every value that a double can
    hold comes out accurately; only values beyond the largest double come out infinite."""
    b = qv.deconvolve_spiked(ON_GRID * scale, c, n_points=7, eta=eta, method="blocked")["bulk"]
    largest, smallest = Fraction(DBL_MAX), Fraction(1e-200)
    for i, x in enumerate(b["lambda_grid"]):
        exact = exact_inversion(x, b["sample_stieltjes_real"][i], b["sample_stieltjes_imag"][i],
                                eta, c)
        for key, v in exact.items():
            got = b[key][i]
            if abs(v) > largest * (1 + Fraction(1, 10**12)):
                assert np.isinf(got) and (got > 0) == (v > 0)
            elif abs(v) >= smallest:
                assert np.isfinite(got) and abs(Fraction(float(got)) - v) <= abs(v) * Fraction(1, 10**13)


FAR_OUT_BULKS = {
    # tied bulks on a grid of their own value (the pad vanishes beside it): z*m reaches
    # x/eta, beyond the largest double at 1e306, its square at 1e300
    "1e306": (np.full(10000, 1e306), 2, None),
    "1e300": (np.full(10000, 1e300), 2, None),
    "half the largest double": (np.full(400, DBL_MAX / 2), 3, None),
    # m = i/eta itself near 1e300 at the middle point
    "ones, eta 1e-300": (np.ones(10), 5, 1e-300),
    "1e200, eta 1e-200": (np.full(100, 1e200), 2, 1e-200),
}


@pytest.mark.parametrize("case", sorted(FAR_OUT_BULKS))
@pytest.mark.parametrize("method", ["blocked", "autovec", "chebcode_fast"])
def test_inversion_far_out_gives_every_value_that_fits(case, method):
    """W = (1 - c) - c*z*m leaves the double range while the density, w_re and Im(W*m) do
    not: each comes out as the exact inversion of the returned m rounded (within a
    rounding or two), the density of a tied bulk is 1/(pi eta) there, and only Re(W*m),
    beyond the largest double, is infinite."""
    bulk, n_points, given_eta = FAR_OUT_BULKS[case]
    c = 0.5
    b = qv.deconvolve_spiked(bulk, c, n_points=n_points, eta=given_eta, method=method)["bulk"]
    eta = given_eta if given_eta is not None else 0.1 / math.sqrt(bulk.size)
    on_value = b["lambda_grid"] == bulk[0]
    assert on_value.any()
    np.testing.assert_allclose(b["density"][on_value], 1.0 / (math.pi * eta), rtol=1e-15)
    for i, x in enumerate(b["lambda_grid"]):
        exact = exact_inversion(x, b["sample_stieltjes_real"][i], b["sample_stieltjes_imag"][i],
                                eta, c)
        exact["density"] = exact["population_stieltjes_imag"] / Fraction(math.pi)
        for key, v in exact.items():
            got = b[key][i]
            if abs(v) > Fraction(DBL_MAX) * (1 + Fraction(1, 10**15)):
                assert np.isinf(got) and (got > 0) == (v > 0), (key, got)
            else:
                # a subnormal w_re is only as fine as the subnormal step
                error = abs(Fraction(float(got)) - v) if np.isfinite(got) else math.inf
                assert error <= abs(v) * Fraction(1, 10**15) + Fraction(2 * 5e-324), (key, got)


@pytest.mark.parametrize("method", FFT[:1] + ["chebcode_xtreme", "blocked", "autovec"])
def test_huge_eta_density_limit(method):
    """For eta far above the spread, m is about i/eta and so is W*m."""
    values = np.array([1.0, 2.0, 3.0])
    r = qv.deconvolve_spiked(values, 0.5, n_points=5, eta=1e200, method=method)
    dens = r["bulk"]["density"]
    np.testing.assert_allclose(dens, 1.0 / (np.pi * 1e200), rtol=1e-5 if method in FFT else 1e-12)


def test_values_near_the_largest_double_give_a_finite_grid():
    """The padded end beyond the double range is capped at the largest double."""
    values = np.array([0.0, 0.5e308, 1.0e308, 1.6e308])
    for method in ["blocked", "autovec", "chebcode", "fft5"]:
        b = qv.deconvolve_spiked(values, 0.5, n_points=9, method=method)["bulk"]
        g = b["lambda_grid"]
        assert np.all(np.isfinite(g)) and np.all(np.diff(g) > 0)
        assert g[0] == 0.0 and g[-1] == DBL_MAX
        assert np.all(np.isfinite(sample_m(b)))


@pytest.mark.skipif(under_address_sanitizer(),
                    reason="AddressSanitizer's allocator ends the process on a request it cannot serve")
def test_huge_n_points_is_a_memory_error_and_the_module_goes_on():
    values = np.array([1.0, 2.0, 3.0])
    with pytest.raises(MemoryError):
        qv.deconvolve_spiked(values, 0.5, n_points=2**45)
    r = qv.deconvolve_spiked(values, 0.5, n_points=5)
    assert r["bulk"]["lambda_grid"].size == 5


def test_unrepresentable_n_points_is_a_panic():
    with pytest.raises(BaseException) as info:
        qv.deconvolve_spiked(np.array([1.0, 2.0]), 0.5, n_points=2**62)
    assert is_panic(info.value)
    assert qv.deconvolve_spiked(np.array([1.0, 2.0]), 0.5, n_points=3)["k"] == 0


def test_huge_n_points_with_an_empty_spectrum_allocates_nothing():
    r = qv.deconvolve_spiked(np.zeros(0), 0.5, n_points=2**62)
    assert r["bulk"]["lambda_grid"].size == 0


# ---------------------------------------------------------------------------------------
# A tied bulk with a tiny eta: at a grid point on the bulk values the sums reach
# (ties)/eta, beyond the largest double, while m fits.

TIED_BULK_WINDOWED = {"blocked", "blocked_tiled", "blocked_windowed", "blocked_hybrid",
                      "blocked_autovec"}
TIED_BULKS = {
    # The middle grid point is the bulk value.
    "ones": (np.ones(10), 5, 3.0),
    # Subnormal values a step apart, three times each, on a grid of the same steps; the
    # windows (two steps) bite, and every difference is exact.
    "subnormal_steps": (np.repeat(np.arange(5) * 5e-324, 3), 9, 1e-15),
}


@pytest.mark.parametrize("case", sorted(TIED_BULKS))
@pytest.mark.parametrize("method", CONCRETE + ["auto"])
@pytest.mark.parametrize("windowed", [False, True])
@pytest.mark.parametrize("parallel", [False, True])
def test_tied_bulk_with_a_tiny_eta_gives_the_finite_transform(case, method, windowed, parallel):
    bulk, n_points, ratio = TIED_BULKS[case]
    eta, cutoff = 1e-308, ratio if windowed else None
    r = qv.deconvolve_spiked(bulk, 0.5, n_points=n_points, eta=eta, method=method, cutoff=cutoff,
                             parallel=parallel)
    assert r["k"] == 0
    b = r["bulk"]
    t = eta * cutoff if windowed and method in TIED_BULK_WINDOWED else None
    ref = fraction_m(b["lambda_grid"], bulk, eta, t)
    assert ref.imag.max() > DBL_MAX / bulk.size
    m = sample_m(b)
    assert np.all(np.isfinite(m))
    tol = TOLERANCE.get(method, 1e-13)
    np.testing.assert_allclose(m.imag, ref.imag, rtol=tol, atol=0)
    np.testing.assert_allclose(m.real, ref.real, rtol=tol, atol=tol * np.abs(ref).max())
    for key in ["density", "w_re", "population_stieltjes_imag"]:
        assert np.all(np.isfinite(b[key])), key
    # W*m there is about 1/eta^2: beyond the double range, not undefined.
    assert not np.any(np.isnan(b["population_stieltjes_real"]))
