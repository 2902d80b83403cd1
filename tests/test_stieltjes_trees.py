"""The tree methods of stieltjes_transform: the Taylor treecode ("treecode"/"fmm"), the four
Chebyshev treecode presets and HODLR.

Checked against NumPy exact sums: the accuracy of each construction, the cases where the
construction is exact (single values, equal values, dense HODLR leaves, the boundaries of
the opening rules), input order, aliases, serial/parallel agreement, very deep trees and
inputs whose arithmetic sits at the edge of the double range.
"""
from functools import lru_cache

import numpy as np
import pytest

import quorvalen as qv
from adversarial_spectra import mp_quantiles
from helpers import same_bits, transform
from test_adversarial import NORMWISE
from reference import (exact_sums_at, exact_transform, graded_spectrum,
                       marchenko_pastur_sample, relative_error, split_sums_at)

TREE_METHODS = ["treecode", "chebcode", "chebcode_fast", "chebcode_xtreme", "chebcode_balanced",
                "hodlr"]

# Largest relative error |S - S_exact| / |S_exact| allowed at any eigenvalue.
#
# treecode: an expanded node has an interval shorter than half the regularised distance
#   r = sqrt(d^2 + eta^2) to the query; its series of order 6 leaves a remainder of about
#   q^7/(1 - q) of the node's own contribution, q = |l - centre|/r, which is below 1/4 for
#   points spread about their centroid (8e-5). Measured: at most 3e-5 on the spectra below.
# chebcode presets: a far box's m-point Chebyshev interpolation of 1/(x - y - i*eta) in y
#   converges like rho^-m, rho = R + sqrt(R^2 - 1), R >= 1/theta the distance in box
#   half-widths (worst box: 7e-6 for m = 9, theta = 0.5; 5e-10 for m = 11, theta = 0.25);
#   most boxes are far farther away. Measured maxima: chebcode 1.6e-9, chebcode_fast 5e-8,
#   chebcode_xtreme 5e-12, chebcode_balanced 4e-9.
# hodlr: the cross approximation stops at a relative tolerance 1e-9 per block (or at rank
#   32); measured at most 3e-9.
# The bounds leave a factor of about ten over the measured maxima.
MAX_REL_ERROR = {
    "treecode": 2e-4,
    "chebcode": 2e-8,
    "chebcode_fast": 5e-7,
    "chebcode_xtreme": 1e-10,
    "chebcode_balanced": 5e-8,
    "hodlr": 5e-8,
}

ALIASES = [("treecode", "fmm"), ("chebcode", "chebyshev"), ("chebcode_fast", "chebf"),
           ("chebcode_xtreme", "chebx"), ("chebcode_balanced", "chebb")]


@pytest.fixture(scope="module")
def spectra():
    rng = np.random.default_rng(20260101)
    p = 800
    return {
        "mp": marchenko_pastur_sample(p, 0.5, rng),
        "spiked": marchenko_pastur_sample(p, 0.5, rng, spikes=(30.0, 10.0, 5.0)),
        "graded": graded_spectrum(p),
    }


@pytest.mark.parametrize("method", TREE_METHODS)
@pytest.mark.parametrize("name", ["mp", "spiked", "graded"])
@pytest.mark.parametrize("eta", [None, 0.05])
def test_accuracy_against_exact_sums(spectra, method, name, eta):
    v = spectra[name]
    eta = 0.1 / np.sqrt(v.size) if eta is None else eta
    emax, _ = relative_error(transform(v, method, eta=eta), exact_transform(v, eta))
    assert emax <= MAX_REL_ERROR[method]
    # The far field really is approximated: an opening rule that never fires would be
    # exact (and quadratic).
    assert emax > 1e-14


@pytest.fixture(scope="module")
def repeated_values():
    rng = np.random.default_rng(20260102)
    return {
        "integers": np.sort(rng.integers(0, 50, 1500).astype(float)),
        "rounded": np.round(marchenko_pastur_sample(800, 0.5, rng), 2),
        "pairs": np.repeat(np.sort(rng.uniform(0.0, 3.0, 400)), 2),
    }


@pytest.mark.parametrize("method", TREE_METHODS)
@pytest.mark.parametrize("kind", ["integers", "rounded", "pairs"])
@pytest.mark.parametrize("eta", [1e-4, 0.01, 0.3])
def test_accuracy_with_repeated_values(repeated_values, method, kind, eta):
    # Repeated values make tree splits fall back to the middle index (treecode nodes whose
    # points lie outside their interval) and give identical columns in the HODLR blocks;
    # neither may cost accuracy. The real part is checked on its own: with a small eta the
    # self terms dominate |S|.
    v = repeated_values[kind]
    s = transform(v, method, eta=eta)
    exact = exact_transform(v, eta)
    assert relative_error(s, exact)[0] <= MAX_REL_ERROR[method]
    assert np.max(np.abs(s.real - exact.real)) <= MAX_REL_ERROR[method] * np.max(np.abs(exact.real))


@pytest.mark.parametrize("method", TREE_METHODS)
@pytest.mark.parametrize("eta", [1e-3, 0.37, 1.0, 250.0])
def test_single_value_is_the_self_term(method, eta):
    s = transform([1.75], method, eta=eta)
    assert s.real[0] == 0.0
    assert s.imag[0] == eta * (1.0 / (eta * eta))


@pytest.mark.parametrize("method", TREE_METHODS)
@pytest.mark.parametrize("n", [2, 33, 300])
def test_equal_values(method, n):
    # Up to more values than any leaf holds: every split falls back to the middle index,
    # and the sum is n times the single term.
    eta = 0.01
    s = transform(np.full(n, 2.5), method, eta=eta)
    assert np.all(np.abs(s - 1j / eta) <= 1e-12 / eta)
    if method != "treecode":
        # the proxies coincide with the value (chebcode), the blocks are imaginary (hodlr)
        assert np.all(s.real == 0.0)


def sequential_pair_sums(v, eta):
    """sum over j ascending of 1/(x_i - x_j - i*eta), each weight 1/(d*d + eta*eta), times 1/p."""
    v = np.asarray(v, dtype=np.float64)
    eta2 = eta * eta
    re = np.zeros(v.size)
    im = np.zeros(v.size)
    for j in range(v.size):
        d = v - v[j]
        w = 1.0 / (d * d + eta2)
        re = re + d * w
        im = im + eta * w
    inv_p = 1.0 / v.size
    return re * inv_p + 1j * (im * inv_p)


@pytest.mark.parametrize("p", [1, 2, 3, 64, 255, 256])
def test_hodlr_up_to_one_leaf_is_the_exact_sum(rng, p):
    v = np.sort(rng.uniform(-1.0, 4.0, p))
    eta = 0.05
    want = sequential_pair_sums(v, eta)
    assert same_bits(transform(v, "hodlr", eta=eta), want)
    perm = rng.permutation(p)
    assert same_bits(transform(v[perm], "hodlr", eta=eta), want[perm])


def test_hodlr_one_past_a_leaf_is_approximate_but_close(rng):
    v = np.sort(rng.uniform(-1.0, 4.0, 257))
    s = transform(v, "hodlr", eta=0.05)
    assert not same_bits(s, sequential_pair_sums(v, 0.05))
    assert relative_error(s, exact_transform(v, 0.05))[0] <= MAX_REL_ERROR["hodlr"]


def test_treecode_two_equal_values():
    # Both values fall at or below the root's midpoint, so the root splits after the first;
    # its centre is the common value and its moments are (2, 0, ..., 0). With eta = 1 the
    # root is expanded and its series is the exact term.
    s = transform([1.0, 1.0], "treecode", eta=1.0)
    assert s.tolist() == [1j, 1j]
    eta = 1e-3
    s = transform([1.0, 1.0], "treecode", eta=eta)
    assert s.real.tolist() == [0.0, 0.0]
    assert s.imag.tolist() == [eta * (1.0 / (eta * eta))] * 2
    v = np.array([0.0, 3.0, 3.0, 7.0, 7.5])
    for eta in (1e-3, 0.4, 3.0):
        s = transform(v, "treecode", eta=eta)
        assert s[1] == s[2]
        assert relative_error(s, exact_transform(v, eta))[0] <= MAX_REL_ERROR["treecode"]


# Values 0 and 10: the root interval is [-1, 11] (length 12, centre 5) over two leaves.
# For both queries d^2 = 25, and the root is expanded when 0.25 * (eta^2 + 25) > 144.
TREECODE_BOUNDARY_ETA = 23.473389188611005


def test_treecode_opening_rule_boundary():
    eta = TREECODE_BOUNDARY_ETA
    assert 0.25 * (eta * eta + 25.0) == 144.0
    v = np.array([0.0, 10.0])
    # At exactly twice the interval length the root is opened: the two leaves, left first.
    eta2 = eta * eta
    want = []
    for x in v:
        re = im = 0.0
        for l in v:
            d = x - l
            inv = 1.0 / (eta2 + d * d)
            re, im = re + d * inv, im + eta * inv
        want.append(complex(re * 0.5, im * 0.5))
    assert same_bits(transform(v, "treecode", eta=eta), np.array(want))
    # Beyond it the root's series of order 6 is used: close to, but not, the exact sums.
    above = np.nextafter(eta, np.inf)
    s = transform(v, "treecode", eta=above)
    exact = exact_transform(v, above)
    assert not np.allclose(s, exact, rtol=1e-9, atol=0)
    assert relative_error(s, exact)[0] <= MAX_REL_ERROR["treecode"]


# n evenly spaced values on [0, 2] (half-width 1) make a root over two leaves; a query
# inside the range (dist = 0) takes the root's proxies only when theta^2 * eta^2 > 1.
@pytest.mark.parametrize("method,n,boundary_eta", [
    ("chebcode_fast", 33, 2.0), ("chebcode", 33, 2.0), ("chebcode_xtreme", 17, 4.0),
])
def test_chebcode_opening_rule_boundary(method, n, boundary_eta):
    v = np.linspace(0.0, 2.0, n)
    s = transform(v, method, eta=boundary_eta)
    assert relative_error(s, exact_transform(v, boundary_eta))[0] <= 1e-14
    above = np.nextafter(boundary_eta, np.inf)
    s = transform(v, method, eta=above)
    err = relative_error(s, exact_transform(v, above))[0]
    assert 1e-13 < err <= MAX_REL_ERROR[method]


@pytest.mark.parametrize("long,short", ALIASES)
@pytest.mark.parametrize("parallel", [False, True])
def test_aliases_give_identical_results(rng, long, short, parallel):
    v = rng.uniform(0.0, 3.0, 700)
    assert same_bits(transform(v, long, parallel, eta=0.01), transform(v, short, parallel, eta=0.01))


@pytest.mark.parametrize("method", TREE_METHODS)
def test_input_order(rng, method):
    v = np.sort(rng.uniform(0.0, 3.0, 1500))
    want = transform(v, method, eta=0.01)
    perm = rng.permutation(v.size)
    assert same_bits(transform(v[perm], method, eta=0.01), want[perm])
    assert same_bits(transform(v[::-1], method, eta=0.01), want[::-1])


@pytest.mark.parametrize("method", TREE_METHODS)
def test_input_order_with_ties(rng, method):
    v = np.sort(np.round(rng.uniform(0.0, 3.0, 1500), 2))  # many repeated values
    assert np.unique(v).size < v.size
    want = transform(v, method, eta=0.01)
    perm = rng.permutation(v.size)
    got = transform(v[perm], method, eta=0.01)
    if method == "hodlr":
        # equal values may exchange their sums: compare them as sets per value
        order = np.lexsort((got.imag, got.real, v[perm]))
        ref = np.lexsort((want.imag, want.real, v))
        assert same_bits(got[order], want[ref])
    else:
        # the tree roads evaluate at the input values themselves
        assert same_bits(got, want[perm])


@pytest.mark.parametrize("method", TREE_METHODS)
def test_serial_and_parallel_give_identical_bits(rng, method):
    # enough values for many chebcode chunks and for all three HODLR fork levels
    v = rng.uniform(0.0, 5.0, 5000)
    assert same_bits(transform(v, method, True, eta=0.003), transform(v, method, False, eta=0.003))


@pytest.fixture(scope="module")
def graded_20000():
    v = graded_spectrum(20000)
    eta = 0.1 / np.sqrt(v.size)
    idx = np.linspace(0, v.size - 1, 400).astype(int)
    return v, eta, idx, exact_sums_at(v[idx], v, eta) / v.size


@pytest.mark.parametrize("method", TREE_METHODS)
def test_graded_spectrum_runs_to_completion(graded_20000, method):
    # Values decaying by e every ten values, down to subnormals and zeros: trees more than a
    # thousand levels deep, on the caller's thread and on the pool.
    v, eta, idx, exact = graded_20000
    serial = transform(v, method, eta=eta)
    assert np.all(np.isfinite(serial))
    assert relative_error(serial[idx], exact)[0] <= MAX_REL_ERROR[method]
    assert same_bits(transform(v, method, True, eta=eta), serial)


@pytest.mark.parametrize("method", TREE_METHODS)
def test_values_a_subnormal_distance_apart(rng, method):
    # Differences that make w_k/(y - X_k) overflow in the Chebyshev interpolation: the
    # charge goes to the nearest proxy position instead of becoming NaN.
    tiny = np.array([0.0, 5e-324, 1e-322, 3e-320, 1e-315, 1e-310, 2.5e-309, 1e-307])
    v = np.sort(np.concatenate([tiny, np.arange(60) * 5e-324, rng.uniform(0.0, 1e-3, 200)]))
    for eta in (1e-4, 1e-2):
        s = transform(v, method, eta=eta)
        assert np.all(np.isfinite(s))
        assert relative_error(s, exact_transform(v, eta))[0] <= MAX_REL_ERROR[method]


@pytest.mark.parametrize("method", TREE_METHODS)
@pytest.mark.parametrize("eta", [1e-40, 1e-60, 1e-120])
def test_tiny_eta(rng, method, eta):
    # |g| = 1/eta: the series' powers g^7 would overflow; the self terms dominate.
    v = np.sort(rng.uniform(0.0, 1.0, 600))
    s = transform(v, method, eta=eta)
    assert np.all(np.isfinite(s))
    assert relative_error(s, exact_transform(v, eta))[0] <= 1e-14


@pytest.mark.parametrize("method", TREE_METHODS)
def test_values_far_apart(rng, method):
    # Two clusters ~1.2e154 apart: the treecode's moments (l - centre)^6 overflow, and the
    # cross-approximation pivots of the blocks between the clusters are subnormal.
    v = np.concatenate([np.sort(rng.uniform(0.0, 1e153, 300)),
                        np.sort(rng.uniform(1.2e154, 1.3e154, 300))])
    s = transform(v, method, eta=0.1)
    assert np.all(np.isfinite(s))
    assert relative_error(s, exact_transform(v, 0.1))[0] <= 1e-14


# ------------------------------------------------------- a cluster beside huge values
#
# Values near the top of the double range beside a cluster: every value loses the term of
# a far value to an overflowing d*d, and with more than 256 such values the tree roads run
# again in units scaled by a power of two. There the cluster's kernel values come near
# 1/eta in those units (up to about 2^510), far above the range in which the cross
# approximation's norm products (fourth powers of kernel values) fit. The same holds in
# plain units for a cluster whose spacing and eta are both tiny. Each method keeps its
# normwise bound |S~ - S| <= tol * (1/p) sum_j 1/|x - l_j - i*eta|, checked at a sample of
# points against sums whose far pairs are taken in exact rationals.


def cluster_beside(n, far, seed, unit=1.0):
    """n values of a cluster (even steps for even seeds, jittered Marchenko-Pastur quantiles
    for odd ones) in the given unit, and the far values, ascending; eta = 0.1/sqrt(p) in
    the unit."""
    rng = np.random.default_rng(seed)
    cluster = (np.linspace(1.0, 2.0, n) if seed % 2 == 0
               else mp_quantiles(n) * rng.uniform(0.999, 1.001, n))
    v = np.sort(np.concatenate([cluster * unit, np.asarray(far, dtype=np.float64)]))
    return v, 0.1 / np.sqrt(v.size) * unit


BESIDE_HUGE = [
    (257, (1e300,), 0, 1.0),
    (257, (-1e240,), 1, 1.0),
    (300, (1e230,), 2, 1.0),
    (300, (-1e304,), 3, 1.0),
    (1000, (-1e270,), 4, 1.0),
    (1000, (1e304,), 5, 1.0),
    (5000, (1e300,), 6, 1.0),
    (5000, (-1e250, 1e280, 1e300), 7, 1.0),
    (2000, (-1e304, -1e290, 1e300), 8, 1.0),
    (300, (), 10, 1e-100),
    (1000, (), 11, 1e-150),
]


@lru_cache(maxsize=None)
def beside_huge_case(k):
    n, far, seed, unit = BESIDE_HUGE[k]
    v, eta = cluster_beside(n, far, seed, unit)
    rng = np.random.default_rng(seed)
    cluster = np.flatnonzero(np.abs(v) < 1e200)
    idx = np.unique(np.concatenate([cluster[:3], cluster[-3:], np.flatnonzero(np.abs(v) >= 1e200),
                                    rng.choice(cluster, 16, replace=False)]))
    s, a = split_sums_at(v[idx], v, eta)
    return v, eta, idx, s / v.size, a / v.size


@pytest.mark.parametrize("method", TREE_METHODS)
@pytest.mark.parametrize("k", range(len(BESIDE_HUGE)),
                         ids=["-".join([str(c[0])] + [f"{x:.0e}" for x in c[1]] +
                                       ([f"unit{c[3]:.0e}"] if c[3] != 1.0 else []))
                              for c in BESIDE_HUGE])
def test_cluster_beside_huge_values_keeps_the_bound(method, k):
    v, eta, idx, exact, scale = beside_huge_case(k)
    serial = transform(v, method, eta=eta)
    assert np.all(np.isfinite(serial))
    assert np.max(np.abs(serial[idx] - exact) / scale) <= NORMWISE[method]
    assert same_bits(transform(v, method, True, eta=eta), serial)


# ------------------------------------------------------------ spectra in huge units
#
# In units near 1e150 (eta in the same units) the kernel values are near 1e-150: the cross
# approximation's norms (sums of squared kernel values) and S (of fourth powers) underflow,
# its stopping test cannot fire, and the plain arithmetic stops it only where a pivot's
# square goes subnormal, which can be before its terms meet the bound (the self term 1/eta
# is then as small as the blocks). From 2^512 (1.3e154) on, the far pairs' denominators
# overflow as well, and the tree roads run again in units where the spread is near 2^509,
# which is the same regime. The reference is the exact sum at the values and eta divided
# by a power of two (the transform is homogeneous: S(c l, c eta) = S(l, eta) / c).

HUGE_UNITS = [s * u for u in (1e140, 1e146, 1e148, 1e150, 1e152, 1e154, 1e156, 1e158, 1e160)
              for s in (1.0, -1.0)]
# eta as a multiple of the default 0.1/sqrt(p) in the unit, or ("unit") one unit.
ETA_IN_UNITS = [0.1, 1.0, 10.0, "unit"]
# Two clusters one 1e150 apart, each `width` wide in that unit, eta in absolute terms.
FAR_CLUSTERS = [(300, 1e-1, 1e150), (1000, 1e-2, 1e150), (3000, 1.0, 1e150),
                (1000, 1.0, 1e146), (3000, 1e-1, 1e152), (3000, 1e-4, 1e148),
                (1000, 1e-4, 1e146)]


def keeps_bound_in_units(v, eta, idx):
    """hodlr at v within its normwise bound at the points idx, serially, and with the same
    bits in parallel."""
    k = int(np.frexp(max(np.max(np.abs(v)), eta))[1])
    s, a = split_sums_at(np.ldexp(v[idx], -k), np.ldexp(v, -k), np.ldexp(eta, -k))
    serial = transform(v, "hodlr", eta=eta)
    assert np.all(np.isfinite(serial))
    got = np.ldexp(serial.real[idx], k) + 1j * np.ldexp(serial.imag[idx], k)
    assert np.max(np.abs(got - s / v.size) / (a / v.size)) <= NORMWISE["hodlr"]
    assert same_bits(transform(v, "hodlr", True, eta=eta), serial)


def sample_points(n, seed, starts=(0,)):
    """Indices of n points: the first and last three of each segment (segments begin at
    `starts`) and 16 others."""
    rng = np.random.default_rng(seed)
    bounds = list(starts) + [n]
    edges = [i for lo, hi in zip(bounds, bounds[1:]) for i in (lo, lo + 1, lo + 2,
                                                                 hi - 3, hi - 2, hi - 1)]
    return np.unique(np.concatenate([edges, rng.choice(n, 16, replace=False)]))


@pytest.mark.parametrize("eta_factor", ETA_IN_UNITS, ids=lambda f: f"eta{f}")
@pytest.mark.parametrize("n", [300, 1000, 3000])
@pytest.mark.parametrize("unit", HUGE_UNITS, ids=lambda u: f"{u:.0e}")
def test_hodlr_keeps_its_bound_in_huge_units(unit, n, eta_factor):
    v = np.linspace(1.0, 2.0, n) * unit
    eta = abs(unit) * (1.0 if eta_factor == "unit" else eta_factor * 0.1 / np.sqrt(n))
    keeps_bound_in_units(v, eta, sample_points(n, n))


@pytest.mark.parametrize("n,width,eta", FAR_CLUSTERS,
                         ids=[f"{c[0]}-w{c[1]:.0e}-eta{c[2]:.0e}" for c in FAR_CLUSTERS])
def test_hodlr_keeps_its_bound_on_far_clusters_in_huge_units(n, width, eta):
    h = n // 2
    v = np.concatenate([np.linspace(0.0, width, h), 1.0 + np.linspace(0.0, width, n - h)]) * 1e150
    keeps_bound_in_units(v, eta, sample_points(n, n, starts=(0, h)))
