"""fit_series: the cycles of one cell, each fitted on its own, as cellfit --series fits them."""
import csv
import io
import os

from . import _cellfit
from ._fitting import inputs


class Series(list):
    """The SeriesCycle of each cycle, in order (directory, result: a FitResult or None,
    failure: why there is none, or None), with the table of "Series.csv"."""

    def csv_text(self):
        """The text of "Series.csv", byte for byte what cellfit --series writes: a row per
        cycle (numbered from 1), each physical value with its 95 % interval, the RMSE in mV,
        the status and the failure."""
        return _cellfit.series_csv_text(list(self))

    def rows(self):
        """The rows of "Series.csv" as dicts of its columns (numbers as floats, an empty
        field as None)."""
        out = []
        for row in csv.DictReader(io.StringIO(self.csv_text(), newline="")):
            for key, value in row.items():
                if key in ("directory", "status", "failure"):
                    row[key] = value
                elif key == "cycle":
                    row[key] = int(value)
                else:
                    row[key] = float(value) if value != "" else None
            out.append(row)
        return out

    def frame(self):
        """The table of "Series.csv" as a pandas DataFrame (index: cycle, from 1)."""
        from ._views import frame
        return frame(self.rows(), "cycle")


def fit_series(cycles, bounds=None, guess=None, *, starts=20, jobs=None, seed=20240613,
               rtol=1e-8, atol=1e-10, intervals=True, noise=None):
    """Fits the cycles (Experiment objects or experiment directories) in order, each on its
    own with the options of fit; each fit after the first also starts from the estimate of the
    one before, as cellfit --least-squares --series runs them. A cycle that fails at the guess
    gets its failure and no result, and the next one starts from the last estimate there is.
    Returns a Series: the cycles, and csv_text(), rows() and frame(), the table of
    "Series.csv". Bounds and guess default to the bundled ones, as in fit."""
    bounds, guess = inputs(bounds, guess, "cellfit.fit_series")
    experiments = [c if isinstance(c, _cellfit.Experiment) else
                   _cellfit.read_experiment(os.fspath(c)) for c in cycles]
    return Series(_cellfit.fit_series(experiments, bounds, guess, starts=starts, jobs=jobs,
                                      seed=seed, rtol=rtol, atol=atol, intervals=intervals,
                                      noise=noise))
