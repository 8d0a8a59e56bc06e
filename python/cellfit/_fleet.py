"""fit_many: many experiments fitted each on its own, in a local process pool or on a Dask
cluster, with one table of the results."""
import concurrent.futures
import multiprocessing
import os

from . import _cellfit
from ._fitting import inputs


class FailedFit:
    """The place of a fit of fit_many that gave no result: `source` names the item (its
    directory, or items[i]) and `error` is the message of what stopped it (a ValueError of
    cellfit, a lost worker)."""

    __slots__ = ("source", "error")

    def __init__(self, source, error):
        self.source = source
        self.error = error

    def __repr__(self):
        return f"<cellfit.FailedFit {self.source!r}: {self.error}>"

    def __eq__(self, other):
        if not isinstance(other, FailedFit):
            return NotImplemented
        return (self.source, self.error) == (other.source, other.error)

    __hash__ = None

    def __getstate__(self):
        return (self.source, self.error)

    def __setstate__(self, state):
        self.source, self.error = state

    def to_dict(self):
        return {"source": self.source, "error": self.error}


def source_of(item, index):
    """What a row calls the item: its directory, or items[i] for an experiment made in code."""
    if isinstance(item, (str, os.PathLike)):
        return os.fspath(item)
    if isinstance(item, _cellfit.Experiment):
        return item.directory or f"items[{index}]"
    return f"items[{index}]"


def fit_one(item, source, bounds, guess, options):
    """One item's fit where it runs (a worker process, a Dask worker, a thread): its
    FitResult, or a FailedFit with the message of what it refused."""
    try:
        if isinstance(item, (str, os.PathLike)):
            item = _cellfit.read_experiment(os.fspath(item))
        return _cellfit.fit(item, bounds, guess, **options)
    except Exception as error:  # noqa: BLE001  (any failure is the item's row)
        return FailedFit(source, f"{type(error).__name__}: {error}")


# The columns of Fits.rows(), every row with all of them.
PARAMETERS = ("k_a", "k_c", "E0", "D", "R")
COLUMNS = (["source", "status", "error", "f", "rmse_charge", "rmse_discharge", "describes_data",
            "gross_misfit", "describes_data_codes", "warnings"]
           + [f"{name}{suffix}" for name in PARAMETERS
              for suffix in ("", "_x", "_se_x", "_se_physical", "_se_factor", "_low", "_high",
                             "_on_bound", "_verdict")])


class Fits(list):
    """The results of fit_many, in the order of its items: a FitResult each, or a FailedFit.
    rows() and frame() give the table of them."""

    def __init__(self, results, sources):
        super().__init__(results)
        self.sources = list(sources)

    def __reduce__(self):
        return (Fits, (list(self), self.sources))

    def rows(self):
        """One dict per item, ready for pandas.DataFrame: source; status ("converged",
        "not converged" or "failed") and error (None unless failed); f, rmse_charge and
        rmse_discharge (V); describes_data, gross_misfit, describes_data_codes and warnings
        (the warning codes, each a space-separated string); and per parameter NAME (k_a, k_c,
        E0, D, R) its physical value NAME, NAME_x, NAME_se_x, NAME_se_physical,
        NAME_se_factor, NAME_low and NAME_high (its 95 % interval, physical), NAME_on_bound and
        NAME_verdict. None where a value is not given."""
        table = []
        for source, result in zip(self.sources, self):
            row = dict.fromkeys(COLUMNS)
            row["source"] = source
            if isinstance(result, FailedFit):
                row.update(status="failed", error=result.error)
                table.append(row)
                continue
            row.update(
                status="converged" if result.converged else "not converged",
                f=result.f, rmse_charge=result.rmse_charge, rmse_discharge=result.rmse_discharge,
                describes_data=result.describes_data, gross_misfit=result.gross_misfit,
                describes_data_codes=" ".join(result.describes_data_codes),
                warnings=" ".join(w.code for w in result.warnings))
            for p in result.parameters:
                interval = p.interval95_physical
                row.update({
                    p.name: p.physical, f"{p.name}_x": p.x, f"{p.name}_se_x": p.se_x,
                    f"{p.name}_se_physical": p.se_physical, f"{p.name}_se_factor": p.se_factor,
                    f"{p.name}_low": None if interval is None else interval[0],
                    f"{p.name}_high": None if interval is None else interval[1],
                    f"{p.name}_on_bound": p.on_bound, f"{p.name}_verdict": p.verdict})
            table.append(row)
        return table

    def frame(self):
        """rows() as a pandas DataFrame, one row per item, in their order."""
        from ._views import frame
        return frame(self.rows())


def is_dask_client(client):
    return hasattr(client, "scatter") and hasattr(client, "gather") and hasattr(client, "submit")


def fit_many(items, bounds=None, guess=None, *, client=None, max_workers=None, **options):
    """Fits each item on its own, with the options of fit (starts, seed, rtol, atol,
    intervals, design, noise; jobs: threads per fit, default 1), and returns Fits: a list in
    the order of `items`, a FitResult for each fit and a FailedFit (source, error) for each
    that gave none, never a lost batch; Fits.rows() and Fits.frame() give one table of them.

    items: Experiment objects, experiment directories (read where the fit runs, so a directory
    cellfit refuses is a FailedFit too), or sequences of Experiment objects (a joint fit).

    Where the fits run: a local process pool of max_workers processes (default: os.cpu_count())
    when client is None; on a Dask cluster when client is a dask.distributed Client (a real
    cluster: Client("tcp://scheduler-host:8786"), every worker with cellfit installed); or on
    any concurrent.futures.Executor given as client (a ThreadPoolExecutor: fit releases the
    GIL). Each result is bit for bit that of fitting the item alone with fit(). Bounds and
    guess default to the bundled ones, as in fit."""
    bounds, guess = inputs(bounds, guess, "cellfit.fit_many")
    # Threads per fit: one each, so that a pool's processes share the cores instead of each
    # starting as many threads as there are cores.
    options.setdefault("jobs", 1)
    items = list(items)
    sources = [source_of(item, i) for i, item in enumerate(items)]
    arguments = [(item, source, bounds, guess, options) for item, source in zip(items, sources)]

    if client is None:
        workers = max_workers or os.cpu_count() or 1
        # A fresh interpreter per worker ("spawn"): a fork would copy a parent's threads' locks
        # in whatever state they were.
        with concurrent.futures.ProcessPoolExecutor(
                max_workers=min(workers, max(1, len(items))),
                mp_context=multiprocessing.get_context("spawn")) as pool:
            return Fits(collect([pool.submit(fit_one, *a) for a in arguments], sources), sources)
    if is_dask_client(client):
        # pure=False: two equal items are still two tasks, each row its own.
        futures = [client.submit(fit_one, *a, pure=False) for a in arguments]
        return Fits(collect(futures, sources), sources)
    return Fits(collect([client.submit(fit_one, *a) for a in arguments], sources), sources)


def collect(futures, sources):
    """Each future's result, in order; one whose worker was lost is a FailedFit."""
    results = []
    for future, source in zip(futures, sources):
        try:
            results.append(future.result())
        except Exception as error:  # noqa: BLE001  (a lost worker loses one row, not the batch)
            results.append(FailedFit(source, f"{type(error).__name__}: {error}"))
    return results
