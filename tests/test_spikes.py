"""Spike analysis: analyze_spikes and estimate_population_eigenvalues."""
import math

import numpy as np
import pytest

import quorvalen as qv
from helpers import assert_result_array

ANALYZE_KEYS = ["k", "spikes", "overlaps", "bulk_edge", "sigma2", "ledoit_wolf"]
ESTIMATE_KEYS = ["k", "spikes", "spike_sample", "bulk_edge", "sigma2", "bulk_population", "bulk_sample"]


def overlap_closed_form(ell, c):
    """Squared cosine between a sample spike eigenvector and its population eigenvector."""
    if not ell > 1 + math.sqrt(c):
        return 0.0
    a = ell - 1
    return min(1.0, (1 - c / a ** 2) / (1 + c / a))


def spiked_wishart(p, c, spikes, seed, vectors=False):
    """Sample eigenvalues (and eigenvectors) of a covariance with the given leading spikes."""
    rng = np.random.default_rng(seed)
    n = int(round(p / c))
    scale = np.ones(p)
    scale[:len(spikes)] = np.sqrt(spikes)
    x = rng.standard_normal((n, p)) * scale
    cov = x.T @ x / n
    return np.linalg.eigh(cov) if vectors else (np.linalg.eigvalsh(cov), None)


def same_dict(a, b):
    assert list(a) == list(b)
    for key in a:
        if isinstance(a[key], np.ndarray):
            assert a[key].dtype == b[key].dtype
            assert np.array_equal(a[key], b[key], equal_nan=True), key
        else:
            assert type(a[key]) is type(b[key]) and a[key] == b[key], key


def test_analyze_dict_contract():
    values = np.array([5.0, 1.0, 1.1, 0.9, 1.05])
    d = qv.analyze_spikes(values, 0.1)
    assert list(d) == ANALYZE_KEYS
    assert type(d["k"]) is int and d["k"] == 1
    for key in ("spikes", "overlaps", "ledoit_wolf"):
        assert_result_array(d[key], np.float64)
    assert type(d["bulk_edge"]) is float and type(d["sigma2"]) is float
    bema = qv.detect_spikes_bema(values, 0.1)
    assert (d["bulk_edge"], d["sigma2"]) == (bema["bulk_edge"], bema["sigma2"])
    assert d["spikes"].tolist() == [qv.inverse_bbp(5.0, 0.1, d["sigma2"])]
    assert d["overlaps"][0] == pytest.approx(overlap_closed_form(d["spikes"][0] / d["sigma2"], 0.1),
                                             rel=1e-14)
    # the Ledoit-Wolf shrinkage of the sorted spectrum
    assert np.array_equal(d["ledoit_wolf"], qv.ledoit_wolf_shrinkage(np.sort(values), 0.1))


def test_estimate_dict_contract():
    values = np.array([5.0, 1.0, 1.1, 0.9, 1.05, 7.0])
    d = qv.estimate_population_eigenvalues(values, 0.1)
    assert list(d) == ESTIMATE_KEYS
    assert d["k"] == 2
    for key in ESTIMATE_KEYS:
        if key not in ("k", "bulk_edge", "sigma2"):
            assert_result_array(d[key], np.float64)
    assert d["spike_sample"].tolist() == [7.0, 5.0]
    assert d["spikes"].tolist() == qv.inverse_bbp([7.0, 5.0], 0.1, d["sigma2"]).tolist()
    assert d["bulk_sample"].tolist() == [0.9, 1.0, 1.05, 1.1]
    # the bulk is shrunk on its own: its transform is normalised by and regularised for m = 4
    assert np.array_equal(d["bulk_population"], qv.ledoit_wolf_shrinkage(d["bulk_sample"], 0.1))


def test_ledoit_wolf_in_sorted_order():
    d = qv.analyze_spikes(np.array([3.0, 1.0, 2.0]), 0.5)
    lw = qv.ledoit_wolf_shrinkage(np.array([1.0, 2.0, 3.0]), 0.5)
    assert d["k"] == 0 and d["spikes"].size == 0 and d["overlaps"].size == 0
    assert np.array_equal(d["ledoit_wolf"], lw)
    assert d["ledoit_wolf"][0] == lw[0]


@pytest.mark.parametrize("call,keys", [(qv.analyze_spikes, ANALYZE_KEYS),
                                       (qv.estimate_population_eigenvalues, ESTIMATE_KEYS)])
def test_empty(call, keys):
    d = call(np.zeros(0), 0.5)
    assert list(d) == keys
    assert d["k"] == 0 and d["bulk_edge"] == 0.0 and d["sigma2"] == 0.0
    for key in keys:
        if isinstance(d[key], np.ndarray):
            assert_result_array(d[key], np.float64)
            assert d[key].size == 0


@pytest.mark.parametrize("v", [0.0, 2.0, 1e-200])
def test_single_value(v):
    x = np.array([v])
    a = qv.analyze_spikes(x, 0.5)
    assert a["k"] == 0 and a["spikes"].size == 0
    assert np.array_equal(a["ledoit_wolf"], qv.ledoit_wolf_shrinkage(x, 0.5))
    e = qv.estimate_population_eigenvalues(x, 0.5)
    assert e["k"] == 0 and e["bulk_sample"].tolist() == [v]
    assert np.array_equal(e["bulk_population"], qv.ledoit_wolf_shrinkage(x, 0.5))


def test_zero_median():
    # sigma2 = 0: every positive value is a spike, its population value is NaN, its overlap 1
    x = np.array([0.0, 0.0, 0.0, 5.0])
    a = qv.analyze_spikes(x, 0.5)
    assert a["k"] == 1 and a["sigma2"] == 0.0 and a["bulk_edge"] == 0.0
    assert np.isnan(a["spikes"]).all() and a["overlaps"].tolist() == [1.0]
    e = qv.estimate_population_eigenvalues(x, 0.5)
    assert e["k"] == 1 and np.isnan(e["spikes"]).all() and e["spike_sample"].tolist() == [5.0]
    assert e["bulk_sample"].tolist() == [0.0, 0.0, 0.0]
    assert e["bulk_population"].tolist() == [0.0, 0.0, 0.0]


def test_no_spike_leaves_the_whole_spectrum_in_the_bulk():
    x = np.array([1.0, 0.8, 1.2, 0.9, 1.1])
    e = qv.estimate_population_eigenvalues(x, 0.5)
    assert e["k"] == 0 and e["spikes"].size == 0 and e["spike_sample"].size == 0
    assert e["bulk_sample"].tolist() == sorted(x.tolist())


@pytest.mark.parametrize("call", [qv.analyze_spikes, qv.estimate_population_eigenvalues])
def test_any_order_same_dict(call, rng):
    w, _ = spiked_wishart(120, 0.3, (12.0, 6.0), seed=2)
    ref = call(w, 0.3)
    assert ref["k"] == 2
    for perm in (w[::-1].copy(), rng.permutation(w), rng.permutation(w)):
        same_dict(call(perm, 0.3), ref)


@pytest.mark.parametrize("call", [qv.analyze_spikes, qv.estimate_population_eigenvalues])
@pytest.mark.parametrize("margin", [0.5, -2.0, math.nan, 0.0])
def test_small_margins_act_as_one(call, margin):
    w, _ = spiked_wishart(80, 0.4, (10.0,), seed=3)
    same_dict(call(w, 0.4, margin), call(w, 0.4))


def test_margin_selects_spikes():
    w, _ = spiked_wishart(200, 0.5, (15.0, 6.0), seed=4)
    assert qv.analyze_spikes(w, 0.5)["k"] == 2
    d = qv.estimate_population_eigenvalues(w, 0.5, margin=3.0)
    assert d["k"] == 1 and d["spike_sample"][0] == w.max()
    assert d["k"] + d["bulk_sample"].size == w.size
    assert d["bulk_population"].size == d["bulk_sample"].size
    assert qv.analyze_spikes(w, 0.5, margin=math.inf)["k"] == 0


@pytest.mark.parametrize("p,c,planted,seed", [
    (200, 0.1, (15.0, 8.0, 4.0), 5),
    (200, 0.25, (20.0, 6.0), 6),
    (200, 1.0, (25.0, 10.0), 7),
])
def test_debiased_spikes_and_overlaps(p, c, planted, seed):
    w, v = spiked_wishart(p, c, planted, seed, vectors=True)
    a = qv.analyze_spikes(w, c)
    e = qv.estimate_population_eigenvalues(w, c)
    k = len(planted)
    assert a["k"] == e["k"] == k
    assert np.array_equal(a["spikes"], e["spikes"])
    # largest sample spike first; the debiased values sit close to the planted ones
    np.testing.assert_allclose(a["spikes"], planted, rtol=0.1)
    sample = e["spike_sample"]
    assert sample.tolist() == sorted(w[-k:].tolist(), reverse=True)
    # each debiased spike maps back onto its sample value through the forward BBP map
    ell = a["spikes"] / a["sigma2"]
    np.testing.assert_allclose(ell + c * ell / (ell - 1), sample / a["sigma2"], rtol=1e-12)
    # overlaps: in [0, 1], the closed form of the debiased spike, and close to the squared
    # cosine between the sample eigenvector and the planted direction
    assert np.all((a["overlaps"] >= 0) & (a["overlaps"] <= 1))
    for i in range(k):
        ell = a["spikes"][i] / a["sigma2"]
        assert a["overlaps"][i] == pytest.approx(overlap_closed_form(ell, c), rel=1e-13)
        measured = v[i, p - 1 - i] ** 2
        assert a["overlaps"][i] == pytest.approx(measured, abs=0.08)


def test_debiasing_removes_the_upward_bias():
    # a spike of 5 at c = 0.5 shows up near 5 * (1 + 0.5 / 4) = 5.625 in the sample; averaged
    # over replicates the debiased value is back at 5
    sample, debiased = [], []
    for seed in range(20):
        w, _ = spiked_wishart(100, 0.5, (5.0,), seed=100 + seed)
        e = qv.estimate_population_eigenvalues(w, 0.5, 1.3)
        assert e["k"] == 1
        sample.append(e["spike_sample"][0])
        debiased.append(e["spikes"][0])
    assert np.mean(sample) == pytest.approx(5.625, abs=0.2)
    assert np.mean(debiased) == pytest.approx(5.0, abs=0.2)


def test_overlaps_always_in_unit_interval():
    rng = np.random.default_rng(8)
    for c in (0.05, 0.5, 1.0):
        x = np.concatenate([rng.uniform(0.5, 1.5, 60), rng.uniform(3, 1e6, 10)])
        d = qv.analyze_spikes(x, c)
        assert d["k"] > 0
        assert np.all((d["overlaps"] >= 0) & (d["overlaps"] <= 1))
