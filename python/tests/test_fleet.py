"""fit_many: each item fitted on its own in a process pool, on a Dask cluster or on threads,
bit for bit the fits one after the other, and one table with a row per item."""
import warnings

import numpy as np
import pytest

import cellfit
from conftest import EXAMPLE, example_inputs, without_timing

OPTIONS = dict(starts=3, intervals=False)


def noisy_copies(count, noise=1e-3):
    """Copies of the example with measurement noise of their own: different data, different
    answers, so that a mix-up between items shows."""
    example = cellfit.read_experiment(EXAMPLE)
    rng = np.random.default_rng(7)
    return [cellfit.Experiment(example.current, example.charge_interval,
                               example.discharge_interval,
                               example.charge + rng.normal(0.0, noise, example.records),
                               example.discharge + rng.normal(0.0, noise, example.records),
                               outputs=example.outputs, directory=f"copy {i}")
            for i in range(count)]


@pytest.fixture(scope="module")
def batch():
    """Three experiments, a directory, and two items that cannot be fitted: a directory that
    does not exist and an experiment whose cycle fails at the guess."""
    example = cellfit.read_experiment(EXAMPLE)
    unsimulable = cellfit.Experiment(1e3, example.charge_interval, example.discharge_interval,
                                     example.charge, example.discharge, directory="1 kA")
    return [*noisy_copies(3), str(EXAMPLE), "/nonexistent/cell", unsimulable]


@pytest.fixture(scope="module")
def one_after_the_other(batch):
    inputs = example_inputs()
    alone = []
    for item in batch:
        try:
            experiment = item if isinstance(item, cellfit.Experiment) else \
                cellfit.read_experiment(item)
            alone.append(cellfit.fit(experiment, jobs=1, **OPTIONS, **inputs))
        except ValueError as error:
            alone.append(str(error))
    return alone


def check_same(results, alone, batch):
    assert isinstance(results, cellfit.Fits) and len(results) == len(batch)
    for result, expected in zip(results, alone):
        if isinstance(expected, str):
            assert isinstance(result, cellfit.FailedFit)
            assert expected in result.error
        else:
            assert isinstance(result, cellfit.FitResult)
            assert result.x.tobytes() == expected.x.tobytes()
            assert without_timing(result.to_dict()) == without_timing(expected.to_dict())
    assert results[4].source == "/nonexistent/cell" and results[5].source == "1 kA"


def test_a_process_pool_gives_the_fits_one_after_the_other(batch, one_after_the_other):
    results = cellfit.fit_many(batch, max_workers=3, **OPTIONS, **example_inputs())
    check_same(results, one_after_the_other, batch)
    # Different data, different answers: the comparison could tell the items apart.
    assert results[0].x.tolist() != results[1].x.tolist()


def test_a_dask_cluster_with_worker_processes_gives_the_same(batch, one_after_the_other):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        results = cellfit.fit_many(batch, client=client, **OPTIONS, **example_inputs())
    check_same(results, one_after_the_other, batch)


def test_a_thread_executor_gives_the_same(batch, one_after_the_other):
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(3) as threads:
        results = cellfit.fit_many(batch, client=threads, **OPTIONS, **example_inputs())
    check_same(results, one_after_the_other, batch)


def test_the_table_has_a_row_per_item_and_a_failure_is_a_row_with_its_error(batch):
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        results = cellfit.fit_many(batch[3:5], max_workers=2, **OPTIONS)  # bundled inputs
    assert any(issubclass(w.category, cellfit.DefaultInputsWarning) for w in said)
    rows = results.rows()
    assert [row["source"] for row in rows] == [str(EXAMPLE), "/nonexistent/cell"]
    good, failed = rows
    assert good["status"] == "converged" and good["error"] is None
    assert good["describes_data"] is True and good["E0"] == results[0].parameters[2].physical
    for name in ("k_a", "k_c", "E0", "D", "R"):
        for suffix in ("", "_x", "_se_x", "_low", "_high", "_verdict"):
            assert name + suffix in good
    assert failed["status"] == "failed" and failed.keys() == good.keys()
    assert failed["E0"] is None
    assert "the experiment directory /nonexistent/cell does not exist" in failed["error"]
    pytest.importorskip("pandas")
    frame = results.frame()
    assert list(frame["source"]) == [str(EXAMPLE), "/nonexistent/cell"]
    assert frame.loc[1, "status"] == "failed"
