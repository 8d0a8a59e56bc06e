"""Parameter estimation for an electrochemical flow cell.

read_experiment and Experiment give the measured cycles, fit estimates the five parameters
(x1 = -ln k_a, x2 = -ln k_c, x3 = E0 / V, x4 = -ln D, x5 = R / ohm) and returns a FitResult,
simulate simulates one cycle. fit_many fits many experiments each on its own, in a process
pool or on a Dask cluster; fit_series fits the cycles of one cell as cellfit --series does.
With matplotlib, result.plot_profiles(), result.plot_waterfall() and plot_fit(result,
experiment) draw a result for a notebook.

Conventions, the same throughout the package: values in SI units (V, A, s, ohm) and indices
0-based, as in the library's FitResult; "Estimation report.json" and the console show the same
values in mV and number starts and records from 1, and a key there that holds mV says so
(rmse_charge_mV). Where the report has null, Python has None.

Every result type has a readable repr, to_dict(), equality (the same bits in every field) and
pickling that reads back bit for bit, in another process too.
"""
from . import _cellfit
from ._cellfit import (  # noqa: F401  (the package's interface)
    Design,
    DesignCandidate,
    Experiment,
    ExperimentFit,
    FitResult,
    Minimum,
    ParameterEstimate,
    Protocol,
    Rest,
    SimulatedRecords,
    SimulatedStep,
    Simulation,
    StartOutcome,
    Statistics,
    StepDiagnostics,
    SeriesCycle,
    Warning,
    prepare,
    read_experiment,
    simulate,
)
from . import _figures, _views
from ._figures import plot_fit  # noqa: F401
from ._fitting import DEFAULT_BOUNDS, DEFAULT_GUESS, DefaultInputsWarning, fit  # noqa: F401
from ._fleet import FailedFit, Fits, fit_many  # noqa: F401
from ._series import Series, fit_series  # noqa: F401

__version__ = _cellfit.__version__

# The types are the package's own: their reprs and pickles name cellfit.Experiment, not the
# extension inside it.
for _name in (
    "Design", "DesignCandidate", "Experiment", "ExperimentFit", "FitResult", "Minimum",
    "ParameterEstimate", "Protocol", "Rest", "SimulatedRecords", "SimulatedStep", "Simulation",
    "StartOutcome", "Statistics", "StepDiagnostics", "SeriesCycle", "Warning", "fit",
    "read_experiment", "simulate", "FailedFit", "Fits", "fit_many", "Series", "fit_series",
    "DefaultInputsWarning", "prepare", "plot_fit",
):
    globals()[_name].__module__ = __name__
del _name

_views.install()
_figures.install()
