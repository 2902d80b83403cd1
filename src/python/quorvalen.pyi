"""Type stub of the quorvalen extension module."""
import sys
from typing import Any, Literal, Sequence, SupportsFloat, SupportsIndex, TypedDict, Union, overload

import numpy as np
import numpy.typing as npt

if sys.version_info >= (3, 10):
    from types import EllipsisType as _Ellipsis
else:
    from builtins import ellipsis as _Ellipsis

__version__: str
__all__ = [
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
    "__version__",
    "__doc__",
]

# Results
_F64 = npt.NDArray[np.float64]
_F32 = npt.NDArray[np.float32]
_U64 = npt.NDArray[np.uint64]
# Array arguments, as NumPy's own functions type them (np.linalg.eigvalsh gives
# floating[Any]); the module checks for float64 at run time.
_Floats = npt.NDArray[np.floating[Any]]
_Float = Union[SupportsFloat, SupportsIndex]
# `...` is the default the signatures show: the module infers the value.
_FloatOrInferred = Union[_Float, None, Literal["inferred"], _Ellipsis]
_Parallel = Union[bool, np.bool_, None]

_Method = Literal[
    "naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
    "blocked_hybrid", "adaptive", "fft5", "fft3", "fft2", "treecode", "fmm", "chebcode",
    "chebyshev", "chebcode_fast", "chebf", "chebcode_xtreme", "chebx", "chebcode_balanced",
    "chebb", "ewald", "dst", "auto", "hodlr", "speed_auto", "speed", "accuracy_auto", "accuracy",
]


class _StieltjesResult(TypedDict):
    real: _F64 | _F32  # float32 for precision="f32"
    imag: _F64 | _F32


class _StieltjesDerivResult(TypedDict):
    real: _F64
    imag: _F64
    deriv_real: _F64
    deriv_imag: _F64


class _SpikeDetectionResult(TypedDict):
    k: int
    spike_indices: _U64
    bulk_edge: float
    sigma2: float


class _SpikeAnalysisResult(TypedDict):
    k: int
    spikes: _F64
    overlaps: _F64
    bulk_edge: float
    sigma2: float
    ledoit_wolf: _F64


class _PopulationEstimateResult(TypedDict):
    k: int
    spikes: _F64
    spike_sample: _F64
    bulk_edge: float
    sigma2: float
    bulk_population: _F64
    bulk_sample: _F64


class _BulkResult(TypedDict):
    lambda_grid: _F64
    density: _F64
    w_re: _F64
    sample_stieltjes_real: _F64
    sample_stieltjes_imag: _F64
    population_stieltjes_real: _F64
    population_stieltjes_imag: _F64


class _DeconvolutionResult(TypedDict):
    k: int
    spikes: _F64
    spike_sample: _F64
    bulk_edge: float
    sigma2: float
    bulk: _BulkResult


class _PrecisionResult(TypedDict):
    precision_eigenvalues: _F64


class _CleanedCorrelationResult(TypedDict):
    covariance: _F64
    eigenvectors: _F64
    eigenvalues: _F64
    overlaps: _F64
    sigma2: float


def stieltjes_transform(
    eigenvalues: _Floats,
    eta: _FloatOrInferred = ...,
    method: _Method | str = "blocked",
    precision: Literal["f64", "f32"] | str = "f64",
    cutoff: _FloatOrInferred = ...,
    parallel: _Parallel = False,
) -> _StieltjesResult: ...
def stieltjes_transform_with_deriv(eigenvalues: _Floats, eta: _FloatOrInferred = ...) -> _StieltjesDerivResult: ...
def shrink_eigenvalues(
    eigenvalues: _Floats, c: _Float, *, method: _Method | str = "auto", parallel: _Parallel = False
) -> _F64: ...
def ledoit_wolf_shrinkage(eigenvalues: _Floats, c: _Float) -> _F64: ...
def direct_precision_shrinkage(eigenvalues: _Floats, c: _Float) -> _PrecisionResult: ...
def detect_spikes_bema(eigenvalues: _Floats, c: _Float, margin: _Float = 1.0) -> _SpikeDetectionResult: ...
def detect_spikes_tracy_widom(
    eigenvalues: _Floats, c: _Float, sigma2: _FloatOrInferred = ..., significance: _Float = 0.05
) -> _SpikeDetectionResult: ...
@overload
def inverse_bbp(
    lambda_hat: float | np.floating[Any] | np.integer[Any], c: _Float, sigma2: _Float = 1.0
) -> float: ...
@overload
def inverse_bbp(lambda_hat: Sequence[_Float] | npt.NDArray[Any], c: _Float, sigma2: _Float = 1.0) -> _F64: ...
def analyze_spikes(eigenvalues: _Floats, c: _Float, margin: _Float = 1.0) -> _SpikeAnalysisResult: ...
def estimate_population_eigenvalues(
    eigenvalues: _Floats, c: _Float, margin: _Float = 1.0
) -> _PopulationEstimateResult: ...
def deconvolve_spiked(
    eigenvalues: _Floats,
    c: _Float,
    n_points: SupportsIndex = 200,
    eta: _FloatOrInferred = ...,
    margin: _Float = 1.0,
    *,
    method: _Method | str = "auto",
    parallel: _Parallel = False,
    cutoff: _FloatOrInferred = ...,
) -> _DeconvolutionResult: ...
def clean_correlation_matrix(correlation: _Floats, c: _Float) -> _CleanedCorrelationResult: ...
