"""stieltjes_transform in double precision with the exact methods, serial and parallel."""
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest

import exact_models as model
import quorvalen as qv
from helpers import assert_bits, assert_result_array, spectrum, transform, parts
from reference import exact_sums_at, exact_transform

EXACT = ["naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
         "blocked_hybrid", "auto"]
# Methods whose serial and parallel roads run the same sums in the same order.
SAME_BITS_IN_PARALLEL = ["naive", "autovec", "blocked_autovec"]
# Roads that read a cut-off window when one is given.
WINDOWED = ["blocked", "blocked_tiled", "blocked_autovec", "blocked_windowed", "blocked_hybrid"]


def windowed_reference(x, eta, h):
    """NumPy sums over the closed windows [x_i - h, x_i + h] of ascending x (normalised)."""
    out = np.empty(x.size, dtype=np.complex128)
    for i, xi in enumerate(x):
        src = x[(x >= xi - h) & (x <= xi + h)]
        out[i] = exact_sums_at([xi], src, eta)[0]
    return out / x.size


# --- tolerance against independent NumPy sums ------------------------------------------

@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("method", EXACT)
@pytest.mark.parametrize("p,kind", [(1, "uniform"), (7, "clustered"), (64, "uniform"),
                                    (65, "clustered"), (600, "uniform"), (2100, "clustered")])
def test_exact_methods_equal_the_transform(method, parallel, p, kind):
    x = spectrum(p, kind=kind)
    eta = 0.1 / np.sqrt(p)
    ref = exact_transform(x, eta)
    got = transform(x, method, parallel)
    assert np.max(np.abs(got - ref)) <= 1e-13 * np.max(np.abs(ref))


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("method", WINDOWED)
def test_windowed_methods_equal_the_windowed_sums(method, parallel):
    # no two values at a distance within rounding of h, where the windows of the scatter
    # (per source) and of the gather (per target) may differ
    x = spectrum(300)
    eta, cutoff = 0.05, 4.0
    got = transform(x, method, parallel, eta=eta, cutoff=cutoff)
    win = windowed_reference(x, eta, eta * cutoff)
    if method == "blocked_hybrid":  # exact real part, windowed imaginary part
        want = exact_transform(x, eta).real + 1j * win.imag
    else:
        want = win
    assert np.max(np.abs(got - want)) <= 1e-13 * np.max(np.abs(want))


def test_eta_is_inferred_from_p():
    x = spectrum(400)
    assert_bits(parts(x, "blocked"), parts(x, "blocked", eta=0.1 / np.sqrt(400)))
    assert_bits(parts(x, "blocked"), parts(x, "blocked", eta="inferred", cutoff=None))


# --- bits of the fixed orders -----------------------------------------------------------

SMALL = list(range(1, 10)) + [16, 31, 64, 65]


@pytest.mark.parametrize("p", SMALL)
def test_blocked_and_auto_follow_the_symmetric_order(p):
    """p = 1..9 reach every block shape; 64 runs the small kernel, 65 the cache-blocked one."""
    x = spectrum(p, kind="clustered")
    eta = 0.3
    want = model.scaled(model.symmetric(x, eta), p)
    for method in ["blocked", "blocked_tiled", "auto"]:
        assert_bits(parts(x, method, eta=eta), want)
    # without a cut-off the windowed and hybrid roads take the same sums
    assert_bits(parts(x, "blocked_windowed", eta=eta), want)
    assert_bits(parts(x, "blocked_hybrid", eta=eta), want)


@pytest.mark.parametrize("p", [1, 2, 5, 8, 9, 17, 40])
def test_per_value_loops_follow_their_orders(p):
    x = spectrum(p, kind="clustered")
    eta = 0.25
    naive = model.scaled(model.naive_at(x, x, eta), p)
    plain = model.scaled(model.plain_at(x, x, eta), p)
    for parallel in [False, True]:
        assert_bits(parts(x, "naive", parallel, eta=eta), naive)
        assert_bits(parts(x, "autovec", parallel, eta=eta), plain)
        assert_bits(parts(x, "blocked_autovec", parallel, eta=eta), plain)
    # in parallel "auto" collects the same per-value sums
    assert_bits(parts(x, "auto", True, eta=eta), plain)
    assert_bits([parts(x, "blocked_hybrid", True, eta=eta)[0]], [plain[0]])


@pytest.mark.parametrize("p", [1, 3, 9, 24, 70])
def test_windowed_roads_follow_their_orders(p):
    x = spectrum(p, kind="clustered")
    eta, cutoff = 0.1, 6.0
    h = eta * cutoff
    scatter = model.scaled(model.scatter(x, eta, h), p)
    gather_fma = model.scaled(model.fma_at(x, x, eta, h), p)
    plain = model.scaled(model.plain_at(x, x, eta, h), p)
    symmetric = model.scaled(model.symmetric(x, eta), p)
    kw = dict(eta=eta, cutoff=cutoff)
    for method in ["blocked", "blocked_tiled", "blocked_windowed"]:
        assert_bits(parts(x, method, **kw), scatter)
        assert_bits(parts(x, method, True, **kw), gather_fma)
    for parallel in [False, True]:
        assert_bits(parts(x, "blocked_autovec", parallel, **kw), plain)
    re, im = parts(x, "blocked_hybrid", **kw)
    assert_bits([re, im], [symmetric[0], scatter[1]])
    re, im = parts(x, "blocked_hybrid", True, **kw)
    assert_bits([re, im], [model.scaled(model.plain_at(x, x, eta), p)[0], scatter[1]])


def test_single_value_with_inferred_eta():
    r = qv.stieltjes_transform(np.array([3.5]))
    assert r["real"].tolist() == [0.0] and r["imag"].tolist() == [10.0]
    assert_result_array(r["real"], np.float64)
    assert_result_array(r["imag"], np.float64)
    assert list(r) == ["real", "imag"]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("method", EXACT)
def test_single_value_gives_i_over_eta(method, parallel):
    eta = 0.3
    re, im = parts(np.array([-2.0]), method, parallel, eta=eta)
    assert re.tolist() == [0.0]
    # 1/eta, or eta * (1/eta^2) where the self pair goes through the weight
    assert im[0] in (1.0 / eta, eta * (1.0 / (eta * eta)))


# --- parallel roads ---------------------------------------------------------------------

@pytest.mark.parametrize("method", SAME_BITS_IN_PARALLEL)
@pytest.mark.parametrize("cutoff", [None, 3.0])
@pytest.mark.parametrize("p", [3, 17, 700, 2300, 4500])
def test_serial_and_parallel_agree_bit_for_bit(method, cutoff, p):
    x = spectrum(p, kind="clustered")
    assert_bits(parts(x, method, cutoff=cutoff), parts(x, method, True, cutoff=cutoff))


@pytest.mark.parametrize("p", [1, 2, 63, 64, 65, 66, 127, 300, 1001])
def test_blocked_and_auto_agree_serially(p):
    x = spectrum(p, kind="clustered")
    assert_bits(parts(x, "blocked"), parts(x, "auto"))
    assert_bits(parts(x, "blocked"), parts(x, "blocked_tiled"))


def test_run_blocked_thresholds_in_parallel():
    """Serial kernel up to 511 values, per-value sums from 512 to 1999, row tiles from 2000."""
    for p in [511, 512, 1999, 2000]:
        x = spectrum(p)
        par = parts(x, "blocked", True)
        serial = parts(x, "blocked")
        per_value = parts(x, "auto", True)
        # the tiled rows apply every source in order through fma, as the serial scatter
        # does when one window holds every value
        all_pairs_fma = parts(x, "blocked", cutoff=1e300)
        if p <= 511:
            assert_bits(par, serial)
            assert not np.array_equal(par[0], per_value[0])
        elif p <= 1999:
            assert_bits(par, per_value)
            assert not np.array_equal(par[0], serial[0])
        else:
            assert_bits(par, all_pairs_fma)
            assert not np.array_equal(par[0], per_value[0])
            assert not np.array_equal(par[0], serial[0])
        assert_bits(parts(x, "blocked_tiled", True), par)


@pytest.mark.parametrize("p", [2000, 2049, 5003])
def test_tiled_rows_take_every_source_in_order(p):
    x = spectrum(p, kind="clustered")
    assert_bits(parts(x, "blocked", True), parts(x, "blocked_windowed", True, cutoff=1e300))


def test_accuracy_preset_takes_its_table_entry():
    x = spectrum(500)
    assert_bits(parts(x, "accuracy", True), parts(x, "autovec", True))
    assert_bits(parts(x, "accuracy_auto", False), parts(x, "blocked"))
    x = spectrum(1500)
    assert_bits(parts(x, "accuracy", True), parts(x, "blocked", True))
    x = spectrum(15000)
    tiled = parts(x, "blocked_tiled", True)
    assert_bits(parts(x, "accuracy", True), tiled)
    assert not np.array_equal(tiled[0], parts(x, "autovec", True)[0])


@pytest.mark.parametrize("method", EXACT)
def test_parallel_none_acts_as_off_and_numpy_bool_as_on(method):
    x = spectrum(2100, kind="clustered")
    assert_bits(parts(x, method, None), parts(x, method, False))
    assert_bits(parts(x, method, np.bool_(True)), parts(x, method, True))


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    """The pool honours the CPU affinity at its creation: one and two threads."""
    cases = [(m, p, c) for m in EXACT for p in (700, 2100, 4500) for c in (None, 5.0)]
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity on this platform")
    cpus = sorted(os.sched_getaffinity(0))
    script = textwrap.dedent("""
        import os, sys
        import numpy as np
        os.sched_setaffinity(0, {cpus})
        import quorvalen as qv
        cases = {cases!r}
        out = {{}}
        for i, (m, p, c) in enumerate(cases):
            x = np.sort(np.round(np.random.default_rng(p).normal(0.0, 1.0, p), 2))
            r = qv.stieltjes_transform(x, method=m, parallel=True, cutoff=c)
            out[f"re{{i}}"], out[f"im{{i}}"] = r["real"], r["imag"]
        np.savez(sys.argv[1], **out)
    """)
    results = {}
    for n in (1, 2):
        path = tmp_path / f"t{n}.npz"
        code = script.format(cpus=cpus[:n], cases=cases)
        subprocess.run([sys.executable, "-c", code, str(path)], check=True, timeout=120,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        results[n] = np.load(path)
    for i, (m, p, c) in enumerate(cases):
        x = np.sort(np.round(np.random.default_rng(p).normal(0.0, 1.0, p), 2))
        here = parts(x, m, True, cutoff=c)
        for n in (1, 2):
            assert_bits([results[n][f"re{i}"], results[n][f"im{i}"]], here)


# --- windows ------------------------------------------------------------------------------

@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("method", WINDOWED)
def test_window_is_closed_at_distance_eta_times_cutoff(method, parallel):
    """h = 0.5 * 2 = 1 exactly: a value at distance 1 is summed, one ulp beyond it is not."""
    beyond = np.nextafter(2.0, 3.0)
    x = np.array([0.0, 1.0, 2.0, beyond])
    eta, cutoff = 0.5, 2.0
    members = [[0, 1], [0, 1, 2], [1, 2, 3], [2, 3]]
    want = np.array([exact_sums_at([x[i]], x[m], eta)[0] for i, m in enumerate(members)]) / 4
    got = transform(x, method, parallel, eta=eta, cutoff=cutoff)
    if method == "blocked_hybrid":
        want = exact_transform(x, eta).real + 1j * want.imag
    assert np.allclose(got, want, rtol=1e-14, atol=1e-15)
    # the value one ulp beyond the window of 1.0 would add about 0.1 to its sum
    assert abs(got[1].imag - exact_sums_at([1.0], x, eta)[0].imag / 4) > 0.05


@pytest.mark.parametrize("parallel", [False, True])
def test_cutoff_below_every_distance_leaves_the_ties(parallel):
    x = np.array([0.0, 0.0, 1.0, 2.0, 2.0, 2.0, 5.0])
    eta, p = 0.1, 7
    re, im = parts(x, "blocked_autovec", parallel, eta=eta, cutoff=1.0)
    assert re.tolist() == [0.0] * p
    ties = np.array([2, 2, 1, 3, 3, 3, 1])
    assert np.allclose(im, ties / (p * eta), rtol=1e-15)


def test_cutoff_covering_everything_equals_the_all_pairs_sums():
    x = spectrum(200, kind="clustered")
    exact = transform(x, "blocked")
    for method in WINDOWED:
        for parallel in [False, True]:
            got = transform(x, method, parallel, cutoff=1e6)
            assert np.max(np.abs(got - exact)) <= 1e-13 * np.max(np.abs(exact))


# --- input order --------------------------------------------------------------------------

@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("method,cutoff", [(m, 4.0) for m in WINDOWED] + [(m, None) for m in EXACT])
def test_shuffled_input_gives_the_sorted_values_in_input_order(method, cutoff, parallel):
    # distinct values: equal values may receive one another's sums
    x = spectrum(2100)
    perm = np.random.default_rng(5).permutation(x.size)
    sorted_re, sorted_im = parts(x, method, parallel, cutoff=cutoff)
    re, im = parts(x[perm], method, parallel, cutoff=cutoff)
    if cutoff is not None:  # evaluated on a sorted copy: the same sums in the same order
        assert_bits([re, im], [sorted_re[perm], sorted_im[perm]])
    else:  # the exact sums taken in another order
        scale = np.max(np.abs(sorted_im))
        assert np.max(np.abs(re - sorted_re[perm])) <= 1e-13 * scale
        assert np.max(np.abs(im - sorted_im[perm])) <= 1e-13 * scale


def test_descending_input_on_a_windowed_road():
    x = spectrum(100)
    re, im = parts(x[::-1].copy(), "blocked_windowed", eta=0.05, cutoff=3.0)
    sre, sim = parts(x, "blocked_windowed", eta=0.05, cutoff=3.0)
    assert_bits([re, im], [sre[::-1], sim[::-1]])


def test_input_array_is_not_changed():
    x = spectrum(300)[::-1].copy()
    before = x.copy()
    parts(x, "blocked_windowed", cutoff=2.0)
    assert_bits([x], [before])


# --- edge values --------------------------------------------------------------------------

@pytest.mark.parametrize("method", EXACT)
def test_spectrum_without_spread(method):
    x = np.full(70, -4.25)
    eta = 0.2
    re, im = parts(x, method, eta=eta)
    assert re.tolist() == [0.0] * 70
    assert np.allclose(im, 1.0 / eta, rtol=1e-13)


def test_negative_values_are_accepted():
    x = np.array([-5.0, -1.5, 0.0, 2.0])
    assert np.allclose(transform(x, "blocked", eta=0.5), exact_transform(x, 0.5), rtol=1e-15)


def test_sums_of_real_parts_cancel():
    x = spectrum(999, kind="clustered")
    re, im = parts(x, "blocked")
    assert abs(re.sum()) <= 1e-12 * np.abs(re).sum()


def exact_rational_transform(x, eta):
    """S_i in exact rationals, rounded once (any finite doubles)."""
    v = [Fraction(float(t)) for t in x]
    e = Fraction(float(eta))
    out = []
    for a in v:
        re = sum(((a - b) / ((a - b) ** 2 + e * e) for b in v), Fraction(0)) / len(v)
        im = sum((e / ((a - b) ** 2 + e * e) for b in v), Fraction(0)) / len(v)
        out.append((float(re), float(im)))
    return np.array(out)


# Finite values and a positive finite eta whose pair arithmetic leaves the double range:
# differences that overflow, weights 1/(d^2 + eta^2) that overflow, eta^2 that overflows.
_RATIONAL = {}
EXTREMES = [
    ("huge values", np.array([-1.5e308, -1e308, 0.0, 1e308, 1.7e308]), 4.0),
    ("tiny eta", np.array([0.0, 0.0, 1e-170, 1.0, 2.0]), 1e-170),
    ("eta with subnormal square", np.array([-1.0, 0.0, 3e-160, 3e-160]), 3e-160),
    ("huge eta", np.array([-1.0, 0.0, 2.0, 3e200]), 1e200),
]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("method,cutoff", [(m, None) for m in EXACT] + [(m, 1e308) for m in WINDOWED])
@pytest.mark.parametrize("case", EXTREMES, ids=[c[0] for c in EXTREMES])
def test_extreme_finite_input_gives_the_finite_transform(case, method, cutoff, parallel):
    """(The cut-off makes every window hold every value.)"""
    name, x, eta = case
    re, im = parts(x, method, parallel, eta=eta, cutoff=cutoff)
    if name not in _RATIONAL:
        _RATIONAL[name] = exact_rational_transform(x, eta)
    want = _RATIONAL[name]
    assert np.all(np.isfinite(re)) and np.all(np.isfinite(im))
    scale = np.max(np.abs(want))
    assert np.max(np.abs(re - want[:, 0])) <= 1e-13 * scale
    assert np.max(np.abs(im - want[:, 1])) <= 1e-13 * scale


@pytest.mark.parametrize("parallel", [False, True])
def test_extreme_input_leaves_the_other_values_alone(parallel):
    """Only the sums that left the double range are re-evaluated: the two far values
    (whose difference overflows) add exactly zero to the others, whose bits stay those of
    the fixed order."""
    x = np.array([0.0, 1.0, 2.0, 1.7e308, -1.7e308])
    eta = 0.5
    re, im = parts(x, "autovec", parallel, eta=eta)
    want = model.scaled(model.plain_at(x[:3], x[:3], eta), 5)
    assert_bits([re[:3], im[:3]], want)
    assert np.all(np.isfinite(re)) and np.all(np.isfinite(im))


def test_large_spectrum_smoke():
    x = spectrum(30000)
    idx = np.arange(0, 30000, 997)
    ref = exact_sums_at(x[idx], x, 0.1 / np.sqrt(x.size)) / x.size
    for parallel in [False, True]:
        got = transform(x, "blocked", parallel)[idx]
        assert np.max(np.abs(got - ref)) <= 1e-12 * np.max(np.abs(ref))
