"""fit_series: the series fit of the command line, its table the same as Series.csv."""
import shutil

import pytest

import cellfit
from conftest import SOURCE_DIR, example_inputs, run


def test_the_series_table_is_series_csv(example_copy):
    # Two cycles, one of them twice: the third starts from the second's estimate as well.
    cycles = []
    for name in ("flowcell-0.05A", "flowcell", "again"):
        shutil.copytree(SOURCE_DIR / "examples" / ("flowcell" if name == "again" else name),
                        example_copy / name)
        cycles.append(name)
    status, output = run("CELLFIT_PROGRAM", "--least-squares", "--starts", "4", "--series",
                         *cycles, cwd=example_copy)
    assert status == 0, output
    written = (example_copy / "Series.csv").read_text()

    series = cellfit.fit_series(cycles, starts=4, **example_inputs())
    assert series.csv_text() == written
    assert [c.directory for c in series] == cycles
    assert all(c.result is not None and c.failure is None for c in series)
    rows = series.rows()
    assert [row["cycle"] for row in rows] == [1, 2, 3]
    # Series.csv keeps ten significant digits.
    assert rows[1]["E0"] == pytest.approx(series[1].result.parameters[2].physical, rel=1e-9)
    assert rows[2]["rmse_charge_mV"] == pytest.approx(1000.0 * series[2].result.rmse_charge,
                                                      rel=1e-9)
    pytest.importorskip("pandas")
    assert list(series.frame().index) == [1, 2, 3]


def test_a_cycle_that_cannot_be_fitted_is_a_row_with_its_failure():
    good = cellfit.read_experiment(SOURCE_DIR / "examples" / "flowcell")
    bad = cellfit.Experiment(1e3, good.charge_interval, good.discharge_interval, good.charge,
                             good.discharge, directory="1 kA")
    series = cellfit.fit_series([good, bad, good], starts=2, intervals=False, **example_inputs())
    assert series[1].result is None and "cannot be simulated" in series[1].failure
    rows = series.rows()
    assert rows[1]["status"] == "no fit" and rows[1]["E0"] is None
    # The third starts from the first's estimate, the last there is.
    assert series[2].result.starts[-1].x0.tolist() == series[0].result.x.tolist()
