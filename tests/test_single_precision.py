"""stieltjes_transform(..., precision="f32"): the native single-precision kernel of
"blocked", "blocked_tiled" and "auto", and the widened double-precision road of every
other method."""
import functools
from fractions import Fraction

import numpy as np
import pytest

import quorvalen as qv
import helpers
from helpers import assert_result_array
from reference import exact_transform, fmaf, round_to_f32

NATIVE = ["blocked", "blocked_tiled", "auto"]
# Methods computed in double precision on widened copies (all but the native ones).
EXACT_FALLBACK = ["naive", "autovec", "blocked_autovec", "blocked_windowed", "blocked_hybrid"]
GRID = ["adaptive", "fft5", "fft3", "fft2", "dst", "ewald"]
TREE = ["treecode", "fmm", "chebcode", "chebyshev", "chebcode_fast", "chebf", "chebcode_xtreme",
        "chebx", "chebcode_balanced", "chebb", "hodlr"]
PRESETS = ["speed_auto", "speed", "accuracy_auto", "accuracy"]
FALLBACK = EXACT_FALLBACK + GRID + TREE + PRESETS

F32 = np.float32
# This module's spectra, and bit comparisons read in single precision.
spectrum = functools.partial(helpers.spectrum, kind="clustered", stride=7919)
assert_bits = functools.partial(helpers.assert_bits, dtype=F32)


def f32(x, method="blocked", **kw):
    r = qv.stieltjes_transform(x, method=method, precision="f32", **kw)
    return r["real"], r["imag"]


def f64(x, method="blocked", **kw):
    r = qv.stieltjes_transform(x, method=method, **kw)
    return r["real"], r["imag"]


def narrowed(x):
    """The doubles that the single-precision road sees: x rounded to singles, widened."""
    return np.asarray(x, dtype=F32).astype(np.float64)


# --- an independent model of the native kernel --------------------------------------------

def fmaf_np(a, b, c):
    """fmaf(a, b, c) on float32 arrays, correctly rounded: the product of two singles is
    exact in double, the sum is rounded to odd in double (exact error by TwoSum), and a
    double rounded to odd rounds to the correct single."""
    a, b, c = np.broadcast_arrays(*(np.asarray(v, dtype=F32).astype(np.float64) for v in (a, b, c)))
    prod = a * b
    s = prod + c
    bp = s - prod
    err = (prod - (s - bp)) + (c - bp)
    even = (s.view(np.uint64) & np.uint64(1)) == 0
    s = np.where((err != 0) & even, np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
    return s.astype(F32)


def native_model(x, eta, cutoff=None):
    """Every ordered pair in single precision, each target's sources in ascending order:
    d = x_t - x_j, k = 1/fmaf(d, d, eta^2), re = fmaf(k, d, re), im = fmaf(eta, k, im),
    only pairs with |d| <= c when a cut-off is given (c = cutoff * eta in double, rounded
    to single); then both parts times 1/p."""
    x = np.asarray(x, dtype=F32)
    eta = F32(eta)
    p = x.size
    e2 = eta * eta
    c = None if cutoff is None else F32(cutoff * np.float64(eta))
    re = np.zeros(p, F32)
    im = np.zeros(p, F32)
    with np.errstate(all="ignore"):
        for j in range(p):
            d = x - x[j]
            k = F32(1.0) / fmaf_np(d, d, e2)
            next_re, next_im = fmaf_np(k, d, re), fmaf_np(eta, k, im)
            if c is None:
                re, im = next_re, next_im
            else:
                inside = np.abs(d) <= c
                re, im = np.where(inside, next_re, re), np.where(inside, next_im, im)
        inv = F32(1.0) / F32(p)
        return re * inv, im * inv


def rational_model(x, eta, cutoff=None):
    """The same order of operations with every rounding done on exact rationals."""
    x = [F32(v) for v in x]
    eta = F32(eta)
    p = len(x)
    e2 = round_to_f32(Fraction(float(eta)) ** 2)
    c = None if cutoff is None else round_to_f32(Fraction(cutoff) * Fraction(float(eta)))
    out_re, out_im = [], []
    inv = round_to_f32(Fraction(1, p))
    for t in range(p):
        re = im = F32(0.0)
        for j in range(p):
            d = round_to_f32(Fraction(float(x[t])) - Fraction(float(x[j])))
            if c is not None and not abs(d) <= c:
                continue
            k = round_to_f32(1 / Fraction(float(fmaf(d, d, e2))))
            re, im = fmaf(k, d, re), fmaf(eta, k, im)
        out_re.append(round_to_f32(Fraction(float(re)) * Fraction(float(inv))))
        out_im.append(round_to_f32(Fraction(float(im)) * Fraction(float(inv))))
    return np.array(out_re, F32), np.array(out_im, F32)


def test_fmaf_model_is_correctly_rounded():
    rng = np.random.default_rng(1)
    a = rng.normal(0, 1, 300).astype(F32)
    b = rng.normal(0, 1, 300).astype(F32)
    # sums that nearly cancel, and addends far below the product's last bit
    c = np.concatenate([-(a[:100].astype(np.float64) * b[:100]).astype(F32),
                        (a[100:200] * F32(1e-9)).astype(F32), rng.normal(0, 1, 100).astype(F32)])
    got = fmaf_np(a, b, c)
    want = np.array([fmaf(x, y, z) for x, y, z in zip(a, b, c)], F32)
    assert_bits([got], [want])


# --- the native kernel, bit for bit --------------------------------------------------------

@pytest.mark.parametrize("p", [1, 2, 3, 4, 5, 9])
@pytest.mark.parametrize("cutoff", [None, 1.5])
def test_native_kernel_against_exact_rationals(p, cutoff):
    x = spectrum(p) * 0.3
    eta = 0.17
    assert_bits(f32(x, eta=eta, cutoff=cutoff), rational_model(x, eta, cutoff))


# Tiles of 32 up to 256 values and of 8 from 257 on; sources in groups of four and the
# rest singly; short last tiles.
SIZES = [4, 7, 8, 31, 32, 33, 64, 255, 256, 257, 263, 520]


@pytest.mark.parametrize("p", SIZES)
@pytest.mark.parametrize("cutoff", [None, 4.0])
def test_native_kernel_against_pairwise_single_sums(p, cutoff):
    x = spectrum(p)
    eta = 0.1 / np.sqrt(p)
    want = native_model(x, eta, cutoff)
    for method in NATIVE:
        assert_bits(f32(x, method, eta=eta, cutoff=cutoff), want)


@pytest.mark.parametrize("p", [6, 300])
def test_native_kernel_keeps_the_input_order(p):
    x = spectrum(p, kind="shuffled")
    assert_bits(f32(x, eta=0.05), native_model(x, 0.05))
    assert_bits(f32(x, eta=0.05, cutoff=2.0), native_model(x, 0.05, 2.0))


def test_auto_is_native_at_every_size():
    """No size table on this road: "auto" is the exact kernel from 1 to 3000 values."""
    for p in (1, 40, 1100, 3000):
        x = spectrum(p, kind="uniform")
        assert_bits(f32(x, "auto"), f32(x, "blocked"))
    x = spectrum(1100, kind="uniform")
    assert_bits(f32(x, "auto"), native_model(x, 0.1 / np.sqrt(1100)))


def test_single_value():
    eta = F32(0.3)
    re, im = f32(np.array([-2.0]), eta=0.3)
    assert re.tolist() == [0.0]
    assert im[0] == eta * (F32(1.0) / (eta * eta))
    # the inferred eta is 0.1/sqrt(1), narrowed
    re, im = f32(np.array([5.0]))
    assert re.tolist() == [0.0] and im[0] == F32(0.1) * (F32(1.0) / (F32(0.1) * F32(0.1)))


def test_result_arrays_are_float32():
    r = qv.stieltjes_transform(spectrum(20), precision="f32")
    assert list(r) == ["real", "imag"]
    assert_result_array(r["real"], np.float32)
    assert_result_array(r["imag"], np.float32)
    r = qv.stieltjes_transform(spectrum(20), method="naive", precision="f32")
    assert_result_array(r["real"], np.float32)
    assert_result_array(r["imag"], np.float32)


# --- the cut-off ------------------------------------------------------------------------

def test_cutoff_is_rounded_to_single_once():
    """c = 3 * eta is formed in double from the single eta and rounded to single; the
    pairs kept are exactly those with |d| <= c in single precision."""
    eta = F32(0.1)
    c64 = 3.0 * np.float64(eta)
    c = F32(c64)
    assert np.float64(c) > c64  # a value at distance c lies beyond the unrounded product
    x = np.array([0.0, c, np.nextafter(c, F32(1)), 5.0], dtype=F32)
    re, im = f32(x.astype(np.float64), eta=float(eta), cutoff=3.0)
    assert_bits([re, im], native_model(x, eta, 3.0))
    kept = [[0, 1], [0, 1, 2], [1, 2], [3]]
    want = np.array([sum(1 / (float(x[i]) - float(x[j]) - 1j * float(eta)) for j in m)
                     for i, m in enumerate(kept)]) / 4
    assert np.allclose(re, want.real, rtol=1e-6, atol=1e-6)
    assert np.allclose(im, want.imag, rtol=1e-6, atol=0)


def test_cutoff_below_every_distance_leaves_the_ties():
    x = np.array([0.0, 0.0, 1.0, 2.0, 2.0, 2.0, 5.0])
    re, im = f32(x, eta=0.1, cutoff=1.0)
    assert re.tolist() == [0.0] * 7
    assert_bits([re, im], native_model(x, 0.1, 1.0))
    ties = np.array([2, 2, 1, 3, 3, 3, 1])
    assert np.allclose(im, ties / (7 * 0.1), rtol=1e-6)


def test_huge_cutoff_equals_no_cutoff():
    x = spectrum(300)
    assert_bits(f32(x, cutoff=1e30), f32(x))


# --- the widened road -------------------------------------------------------------------

@pytest.mark.parametrize("method", FALLBACK)
@pytest.mark.parametrize("cutoff", [None, 3.0])
@pytest.mark.parametrize("p", [1, 7, 300])
def test_fallback_is_the_double_road_on_the_narrowed_input(method, cutoff, p):
    """The dispatcher sees the values and eta rounded to single and widened back."""
    x = spectrum(p, kind="uniform") + 0.1
    eta = 0.1 / np.sqrt(p)  # not a single
    got = f32(x, method, eta=eta, cutoff=cutoff)
    wide = f64(narrowed(x), method, eta=float(F32(eta)), cutoff=cutoff)
    assert_bits(got, [wide[0].astype(F32), wide[1].astype(F32)])
    if p == 300:  # with the unrounded eta the sums would differ
        other = f64(narrowed(x), method, eta=eta, cutoff=cutoff)
        assert not np.array_equal(other[1].astype(F32), got[1])


@pytest.mark.parametrize("method,cutoff", [("blocked_windowed", 3.0), ("fft5", None),
                                           ("chebcode", None), ("hodlr", None)])
def test_fallback_keeps_the_input_order(method, cutoff):
    x = spectrum(300, kind="shuffled")
    wide = f64(narrowed(x), method, eta=float(F32(0.02)), cutoff=cutoff)
    assert_bits(f32(x, method, eta=0.02, cutoff=cutoff), [wide[0].astype(F32), wide[1].astype(F32)])


@pytest.mark.parametrize("preset,serial,parallel_column", [
    ("accuracy_auto", "blocked", "autovec"), ("speed_auto", "chebcode_fast", "chebcode_balanced")])
def test_presets_take_the_serial_column(preset, serial, parallel_column):
    """At 500 values the presets name one method for serial runs and another for parallel
    runs; this road resolves them with parallel off whatever the argument says."""
    x = spectrum(500, kind="uniform")
    eta = float(F32(0.01))
    want = f64(narrowed(x), serial, eta=eta)
    for parallel in (False, True):
        got = f32(x, preset, eta=0.01, parallel=parallel)
        assert_bits(got, [want[0].astype(F32), want[1].astype(F32)])
    if preset == "speed_auto":  # the parallel column's method gives other values
        other = f64(narrowed(x), parallel_column, eta=eta)
        assert not np.array_equal(other[0].astype(F32), want[0].astype(F32))


@pytest.mark.parametrize("method,cutoff", [("blocked", None), ("auto", None), ("blocked", 3.0),
                                           ("naive", None), ("autovec", None),
                                           ("blocked_windowed", 3.0), ("blocked_hybrid", 3.0),
                                           ("chebcode", None), ("treecode", None), ("hodlr", None)])
def test_parallel_has_no_effect(method, cutoff):
    x = spectrum(2300)
    serial = f32(x, method, cutoff=cutoff)
    for parallel in (True, None, np.bool_(True)):
        assert_bits(f32(x, method, cutoff=cutoff, parallel=parallel), serial)


def test_parallel_double_road_would_differ():
    """(So that the test above can see a parallel road: in double precision "blocked" at
    2300 values sums in another order in parallel.)"""
    x = spectrum(2300)
    assert not np.array_equal(f64(x, "blocked", parallel=True)[0], f64(x, "blocked")[0])


# --- closeness to double precision --------------------------------------------------------

def single_precision_bound(x, eta):
    """|S32 - S| for the exact sums of the single inputs: each pair term and each of the p
    additions rounded in single precision, so the error stays below (p + 4) * 2^-24 times
    the sum of the terms' magnitudes, over p."""
    x = narrowed(x)
    d = x[:, None] - x[None, :]
    den = d * d + float(eta) ** 2
    u = 2.0 ** -24
    gamma = (x.size + 4) * u / (1 - (x.size + 4) * u)
    return gamma * (np.abs(d) / den).sum(1) / x.size, gamma * (float(eta) / den).sum(1) / x.size


@pytest.mark.parametrize("p", [50, 700, 2000])
def test_native_results_within_single_precision_bounds(p):
    x = spectrum(p, kind="uniform")
    eta = F32(0.1 / np.sqrt(p))
    re, im = f32(x, eta=float(eta))
    exact = exact_transform(narrowed(x), float(eta))
    bre, bim = single_precision_bound(x, eta)
    assert np.all(np.abs(re - exact.real) <= bre)
    assert np.all(np.abs(im - exact.imag) <= bim)
    # and against the double transform of the unrounded values
    ref = exact_transform(x, 0.1 / np.sqrt(p))
    scale = np.max(np.abs(ref))
    assert np.max(np.abs(re - ref.real)) <= 1e-4 * scale
    assert np.max(np.abs(im - ref.imag)) <= 1e-4 * scale


@pytest.mark.parametrize("method", NATIVE + FALLBACK)
def test_every_method_close_to_double(method):
    """Single-precision values (about 6e-8 relative) and sums: well within 1e-4 of the
    largest value for a spread spectrum with the inferred eta."""
    x = spectrum(700, kind="uniform")
    re, im = f32(x, method)
    ref_re, ref_im = f64(x, method)
    scale = np.max(np.abs(ref_im))
    assert np.max(np.abs(re - ref_re)) <= 1e-4 * scale
    assert np.max(np.abs(im - ref_im)) <= 1e-4 * scale


# --- extreme input -----------------------------------------------------------------------

def rational_transform(x, eta, cutoff=None):
    """S_i of the given (single) values in exact rationals, rounded once to double."""
    v = [Fraction(float(t)) for t in x]
    e = Fraction(float(eta))
    c = None
    if cutoff is not None:
        with np.errstate(over="ignore"):
            c32 = F32(cutoff * np.float64(eta))  # an overflow to infinity keeps every pair
        c = Fraction(float(c32)) if np.isfinite(c32) else None
    out = []
    for a in v:
        members = [b for b in v if c is None or abs(a - b) <= c]
        re = sum(((a - b) / ((a - b) ** 2 + e * e) for b in members), Fraction(0)) / len(v)
        im = sum((e / ((a - b) ** 2 + e * e) for b in members), Fraction(0)) / len(v)
        out.append((float(re), float(im)))
    return np.array(out)


# Finite singles and a positive finite single eta where the single-precision pair
# arithmetic leaves the range of singles: eta^2 overflowing, eta^2 so small that the self
# pair's weight overflows (or eta^2 = 0), differences that overflow.
EXTREMES = [
    ("eta whose square overflows", np.array([-1.0, 0.0, 2.0, 3e3]), 1e20),
    ("eta whose square is zero", np.array([0.0, 0.0, 1e-30, 1.0, 2.0]), 1e-30),
    ("eta whose self weight overflows", np.array([-1.0, 0.0, 3e-20, 3e-20]), 3e-20),
    ("differences that overflow", np.array([-3e38, -1e38, 0.0, 1e38, 3.4e38]), 4.0),
]


@pytest.mark.parametrize("cutoff", [None, 1e30])
@pytest.mark.parametrize("case", EXTREMES, ids=[c[0] for c in EXTREMES])
def test_extreme_finite_input_gives_the_finite_transform(case, cutoff):
    name, x, eta = case
    want = rational_transform(narrowed(x), F32(eta), cutoff)
    assert np.all(np.abs(want) < 3e38)  # representable in single precision
    for method in NATIVE:
        re, im = f32(x, method, eta=eta, cutoff=cutoff)
        assert np.all(np.isfinite(re)) and np.all(np.isfinite(im)), (re, im)
        scale = np.max(np.abs(want))
        assert np.max(np.abs(re - want[:, 0])) <= 1e-6 * scale
        assert np.max(np.abs(im - want[:, 1])) <= 1e-6 * scale


def test_extreme_input_leaves_the_other_values_alone():
    """Only the values whose single sums left the range are evaluated again: the far pair
    adds exactly nothing to the others, whose bits stay those of the fixed order."""
    x = np.array([0.0, 1.0, 2.0, 3.4e38, -3.4e38])
    re, im = f32(x, eta=0.5)
    model_re, model_im = native_model(x, 0.5)
    assert_bits([re[:3], im[:3]], [model_re[:3], model_im[:3]])
    assert not np.all(np.isfinite(model_re[3:]))
    assert np.all(np.isfinite(re)) and np.all(np.isfinite(im))


@pytest.mark.parametrize("method", NATIVE + FALLBACK)
def test_eta_below_the_smallest_single_reaches_the_path_as_zero(method):
    """An eta of 1e-46 is a valid double that narrows to 0: every value sits on its own
    pole, so the imaginary parts are infinite (the transform's limit as eta -> 0, and
    the rounding of the true values, which exceed the single range), while the real parts
    are the finite sums over the other values."""
    x = np.array([0.0, 0.5, 0.5, 2.0])
    re, im = f32(x, method, eta=1e-46)
    assert np.all(im == np.inf)
    want = [sum(1.0 / (a - b) for b in x if b != a) / 4 for a in x]
    assert np.allclose(re, want, rtol=1e-6, atol=0)
    # the same values as the limit of a tiny single eta
    tiny_re, _ = f32(x, method, eta=1e-30)
    assert np.allclose(re, tiny_re, rtol=1e-6)


@pytest.mark.parametrize("method", NATIVE + FALLBACK)
def test_values_beyond_the_single_range(method):
    """A finite double beyond the largest single narrows to an infinity: the sums of
    such a spectrum are not numbers, and no method's double kernels see the infinity."""
    x = np.array([0.0, 1.0, 2.0, 1e39])
    re, im = f32(x, method)
    assert np.all(np.isnan(re))
