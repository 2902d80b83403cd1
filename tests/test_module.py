"""Module start-up: __all__, __version__, __doc__, the functions and their documentation."""
import inspect

import pytest

import quorvalen as qv

REGISTRATION_ORDER = [
    "deconvolve_spiked",
    "direct_precision_shrinkage",
    "clean_correlation_matrix",
    "stieltjes_transform",
    "stieltjes_transform_with_deriv",
    "detect_spikes_bema",
    "detect_spikes_tracy_widom",
    "inverse_bbp",
    "analyze_spikes",
    "estimate_population_eigenvalues",
    "ledoit_wolf_shrinkage",
    "shrink_eigenvalues",
]

SIGNATURES = {
    "inverse_bbp": "(lambda_hat, c, sigma2=1.0)",
    "analyze_spikes": "(eigenvalues, c, margin=1.0)",
    "deconvolve_spiked": '(eigenvalues, c, n_points=200, eta=..., margin=1.0, *, method="auto", '
    'parallel=False, cutoff=...)',
    "detect_spikes_bema": "(eigenvalues, c, margin=1.0)",
    "shrink_eigenvalues": '(eigenvalues, c, *, method="auto", parallel=False)',
    "stieltjes_transform": '(eigenvalues, eta=..., method="blocked", precision="f64", cutoff=..., '
    "parallel=False)",
    "ledoit_wolf_shrinkage": "(eigenvalues, c)",
    "clean_correlation_matrix": "(correlation, c)",
    "detect_spikes_tracy_widom": "(eigenvalues, c, sigma2=..., significance=0.05)",
    "direct_precision_shrinkage": "(eigenvalues, c)",
    "stieltjes_transform_with_deriv": "(eigenvalues, eta=...)",
    "estimate_population_eigenvalues": "(eigenvalues, c, margin=1.0)",
}

FIRST_LINES = {
    "inverse_bbp": "Inverse BBP / DGJ: recover the population spike ℓ from a sample spike λ̂.",
    "analyze_spikes": "Full spiked-model analysis: BEMA detection + inverse-BBP debiasing +\n"
    "BBP angle overlaps + Ledoit–Wolf shrinkage of the full spectrum.",
    "deconvolve_spiked": "Hybrid spiked deconvolution: detect spikes (BEMA), debias them (inverse\n"
    "BBP), remove them, and deconvolve the remaining bulk with the El Karoui\nmethod.",
    "detect_spikes_bema": "Detect spikes via BEMA (Bulk Eigenvalue Matching Analysis).",
    "clean_correlation_matrix": "Clean a sample correlation matrix via RIE eigenvalue shrinkage "
    "+ eigenvector\nangular overlap correction.",
    "detect_spikes_tracy_widom": "Detect spikes by Tracy–Widom edge thresholding.",
    "direct_precision_shrinkage": "Direct precision matrix shrinkage (Direct Nonlinear Shrinkage).",
    "estimate_population_eigenvalues": "Estimate the population eigenvalues from sample eigenvalues.",
    "ledoit_wolf_shrinkage": "Raw Ledoit–Wolf non-linear shrinkage ξ(λᵢ) for every eigenvalue",
}


def test_all_version_and_doc():
    assert qv.__all__ == REGISTRATION_ORDER + ["__version__", "__doc__"]
    assert all(type(name) is str for name in qv.__all__)
    assert qv.__version__ == "0.1.1"
    assert qv.__doc__ == (
        "Fast RMT shrinkage kernel. Spiked + bulk eigenvalue cleaning via "
        "free-probability deconvolution."
    )


def test_nothing_else_is_added():
    public = {n for n in vars(qv) if not n.startswith("__")}
    assert public == set(REGISTRATION_ORDER)
    assert not hasattr(qv, "PanicException")


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_function_objects(name):
    f = getattr(qv, name)
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__name__ == name
    assert f.__module__ == "quorvalen"
    assert f.__self__ is qv
    assert f.__text_signature__ == SIGNATURES[name]
    inspect.signature(f)  # the stored signature parses


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_docstrings(name):
    doc = getattr(qv, name).__doc__
    if name == "stieltjes_transform":
        assert doc is None
        return
    assert doc
    if name in FIRST_LINES:
        assert doc.startswith(FIRST_LINES[name])


def test_short_docstrings_whole():
    assert qv.shrink_eigenvalues.__doc__ == (
        "Trace-preserving RIE non-linear shrinkage: ξ(λᵢ) with the trace rescaled\n"
        "to match the original spectrum."
    )
    lw = qv.ledoit_wolf_shrinkage.__doc__.split("\n")
    assert len(lw) == 3 and "shrink_eigenvalues" in qv.ledoit_wolf_shrinkage.__doc__


def test_signature_keyword_only_markers():
    sig = inspect.signature(qv.deconvolve_spiked)
    kinds = {p.name: p.kind for p in sig.parameters.values()}
    assert kinds["margin"] == inspect.Parameter.POSITIONAL_OR_KEYWORD
    for name in ("method", "parallel", "cutoff"):
        assert kinds[name] == inspect.Parameter.KEYWORD_ONLY
