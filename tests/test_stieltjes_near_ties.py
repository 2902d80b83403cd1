"""The Chebyshev treecode on values packed closer than their magnitude's rounding resolves.

Values a few ulps apart far from zero (levels of near-ties, a tight cluster beside a bulk
near zero, a repeated eigenvalue as eigvalsh returns it, a Marchenko-Pastur spectrum moved
far from zero), of either sign: the differences between such values are exact, but
positions formed at their magnitude (the proxies' Chebyshev points) are not. Every preset,
serially and in parallel, the grid roads that hand such a spectrum to the treecode, and the
deconvolution's Chebyshev path, against exact sums: NumPy, whose differences of nearby
values are exact, and exact rationals on the hardest spectra.

The error measure is the normwise one of the accuracy table: |S~(x) - S(x)| against
A(x) = (1/p) sum_j 1/|x - l_j - i*eta|.
"""
from functools import lru_cache

import numpy as np
import pytest

import quorvalen as qv
from adversarial_spectra import default_eta, mp_quantiles
from reference import exact_sums_fraction, reference_sums_at
from test_adversarial import NORMWISE, REROUTED, preset

PRESETS = ["chebcode", "chebcode_fast", "chebcode_xtreme", "chebcode_balanced"]


def levels(magnitude, count=50, n=2000, step_ulps=0.8):
    """n values cycling over `count` levels step_ulps ulps of `magnitude` apart, ascending."""
    step = step_ulps * np.spacing(abs(magnitude))
    return np.sort(magnitude + (np.arange(n) % count) * step)


def cluster_beside_bulk(magnitude):
    """600 values on [0, 1] and 500 within 1e-4 of `magnitude`, ascending."""
    return np.sort(np.r_[np.linspace(0.0, 1.0, 600), magnitude + np.linspace(0.0, 1e-4, 500)])


def repeated_eigenvalue(value, repeats=300, p=400, seed=3):
    """eigvalsh of a covariance with `repeats` eigenvalues equal to `value` and the others on
    [1, 3]: the repeated ones come back a few ulps apart."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((p, p)))
    cov = (q * np.r_[np.full(repeats, value), np.linspace(1.0, 3.0, p - repeats)]) @ q.T
    return np.linalg.eigvalsh((cov + cov.T) / 2)


# name -> (values, eta; None for the default 0.1/sqrt(p))
NEAR_TIES = {
    "levels_1e10": (levels(1e10), None),
    "cluster_beside_bulk_1e12": (cluster_beside_bulk(1e12), None),
    "cluster_beside_bulk_-1e12": (cluster_beside_bulk(-1e12), None),
    "eigvalsh_1e8": (repeated_eigenvalue(1e8), None),
    "eigvalsh_1e11": (repeated_eigenvalue(1e11), None),
    # eta 40 ulps of the levels' magnitude: the rounding of a proxy costs about 1/40 of eta
    **{f"levels_{name}_eta_40ulp": (levels(m), 40 * np.spacing(abs(m)))
       for name, m in (("1e6", 1e6), ("-1e6", -1e6), ("1e12", 1e12), ("1e15", 1e15),
                       ("-1e15", -1e15), ("1e100", 1e100))},
    # at these magnitudes the values themselves are rounded to near-ties
    **{f"mp_shifted_{name}": (np.sort(mp_quantiles(2000) + s), None)
       for name, s in (("1e13", 1e13), ("-1e14", -1e14), ("1e15", 1e15))},
}


def eta_of(name):
    values, eta = NEAR_TIES[name]
    return default_eta(values.size) if eta is None else eta


def normwise_error(got, values, eta):
    """max over the values of |got - S| / A, got normalised."""
    s, _, a = reference_sums_at(values, values, eta)
    return float(np.max(np.abs(got * values.size - s) / a))


@lru_cache(maxsize=None)
def exact_at_some_values(name):
    """The indices of a few values of a spectrum (both ends, spread between), the exact
    unnormalised sums there in rationals, and their A * p."""
    values, _ = NEAR_TIES[name]
    idx = np.unique(np.r_[np.arange(4), np.arange(values.size - 4, values.size),
                          np.linspace(0, values.size - 1, 8).astype(int)])
    s, _, a = exact_sums_fraction(values[idx], values, eta_of(name))
    return idx, s, a


def transform(values, eta, method, parallel):
    r = qv.stieltjes_transform(values, eta=eta, method=method, parallel=parallel)
    assert np.isfinite(r["real"]).all() and np.isfinite(r["imag"]).all()
    return r["real"], r["imag"]


@pytest.mark.parametrize("method", PRESETS)
@pytest.mark.parametrize("name", list(NEAR_TIES))
def test_presets_keep_their_bound(name, method):
    values, _ = NEAR_TIES[name]
    eta = eta_of(name)
    re, im = transform(values, eta, method, False)
    assert normwise_error(re + 1j * im, values, eta) <= NORMWISE[method]
    # the parallel walk gives the same bits
    par_re, par_im = transform(values, eta, method, True)
    assert np.array_equal(par_re, re) and np.array_equal(par_im, im)


@pytest.mark.parametrize("method", PRESETS)
@pytest.mark.parametrize("name", ["levels_1e10", "cluster_beside_bulk_1e12",
                                  "levels_1e15_eta_40ulp"])
def test_presets_against_exact_rationals(name, method):
    values, _ = NEAR_TIES[name]
    re, im = transform(values, eta_of(name), method, False)
    idx, s, a = exact_at_some_values(name)
    assert np.max(np.abs((re + 1j * im)[idx] * values.size - s) / a) <= NORMWISE[method]


# The accuracy the presets reach on a Marchenko-Pastur spectrum near zero.
MP_FIGURES = {"chebcode": 2e-11, "chebcode_fast": 1.4e-9, "chebcode_xtreme": 3e-14,
              "chebcode_balanced": 3e-11}


@pytest.mark.parametrize("method", PRESETS)
@pytest.mark.parametrize("shift", [1e3, 1e4, 1e6, -1e8, 1e10, -1e11])
def test_a_spectrum_moved_from_zero_keeps_its_accuracy(shift, method):
    # Moved by up to 1e11 the values stay far apart against their rounding, but the proxy
    # positions are formed at the shifted magnitude: first those of the small boxes, farther
    # out those of every box. The accuracy stays what it is at zero, also in the trees that
    # hold both kinds of box.
    values = np.sort(mp_quantiles(2000) + shift)
    eta = default_eta(values.size)
    re, im = transform(values, eta, method, False)
    assert normwise_error(re + 1j * im, values, eta) <= MP_FIGURES[method]


def test_input_order_does_not_matter():
    values, _ = NEAR_TIES["levels_1e10"]
    shuffled = np.random.default_rng(1).permutation(values)
    eta = eta_of("levels_1e10")
    order = np.argsort(shuffled, kind="stable")
    for method in PRESETS:
        re, im = transform(shuffled, eta, method, False)
        assert normwise_error((re + 1j * im)[order], values, eta) <= NORMWISE[method]


# A spread of 1e12 is far beyond what the FFT grid resolves for this eta: the grid roads take
# the parts named in REROUTED from the treecode presets.
@pytest.mark.parametrize("parallel", [False, True], ids=["ser", "par"])
@pytest.mark.parametrize("method, tree, part", REROUTED, ids=[m for m, _, _ in REROUTED])
@pytest.mark.parametrize("name", ["cluster_beside_bulk_1e12", "cluster_beside_bulk_-1e12"])
def test_grid_roads_that_fall_back_keep_the_presets_bound(name, method, tree, part, parallel):
    values, _ = NEAR_TIES[name]
    eta = eta_of(name)
    re, im = transform(values, eta, method, parallel)
    s, _, a = reference_sums_at(values, values, eta)
    s = s / values.size
    a = a / values.size
    err = np.abs(re - s.real) if part == "real" else np.abs(re + 1j * im - s)
    assert np.max(err / a) <= NORMWISE[tree]


def deconvolution_error(values, method, parallel, eta=None):
    r = qv.deconvolve_spiked(values, 0.5, eta=eta, method=method, parallel=parallel)
    assert r["k"] == 0
    b = r["bulk"]
    e = default_eta(values.size) if eta is None else eta
    s, _, a = reference_sums_at(b["lambda_grid"], values, e)
    # (1/N) sum 1/(l - x - i*eta) = -conj(s)/N
    got = -b["sample_stieltjes_real"] + 1j * b["sample_stieltjes_imag"]
    return float(np.max(np.abs(got * values.size - s) / a)), float(
        np.max(np.abs(got * values.size - s) / np.abs(s)))


@pytest.mark.parametrize("parallel", [False, True], ids=["ser", "par"])
@pytest.mark.parametrize("method", PRESETS + ["auto"])
@pytest.mark.parametrize("magnitude", [1e10, 1e12])
def test_deconvolution_chebyshev_path(magnitude, method, parallel):
    values = levels(magnitude, step_ulps=1.6)
    road = preset("speed_auto", values.size, parallel) if method == "auto" else method
    normwise, _ = deconvolution_error(values, method, parallel)
    assert normwise <= NORMWISE[road]


@pytest.mark.parametrize("parallel", [False, True], ids=["ser", "par"])
def test_deconvolution_fft_path_too_coarse_for_eta(parallel):
    # a spread of 6e5 eta: the grid cannot resolve eta and the path takes "chebcode"
    values = levels(1e12, step_ulps=1.6)
    normwise, relative = deconvolution_error(values, "fft5", parallel, eta=1e-8)
    assert normwise <= NORMWISE["chebcode"]
    assert relative <= 2e-3
