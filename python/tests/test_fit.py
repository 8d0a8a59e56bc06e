"""cellfit.fit as the command line runs it, and beside other Python threads."""
import json
import threading
import time

import cellfit
from conftest import example_inputs, run, without_timing


def test_fit_gives_the_command_lines_result_bit_for_bit(example_copy):
    status, output = run("CELLFIT_PROGRAM", "--least-squares", cwd=example_copy)
    assert status == 0, output
    report = json.loads((example_copy / "Estimation report.json").read_text())

    result = cellfit.fit([cellfit.read_experiment(".")], **example_inputs())

    # JSON carries each double with the shortest digits that read back to it: == is bit for bit.
    assert result.x.tolist() == report["best"]["x"]
    assert result.f == report["best"]["F"]
    assert result.converged
    # The noise-free example fits to the integrator's accuracy, far under a cycler's resolution.
    assert result.describes_data and report["describes_data"]
    assert result.describes_data_codes == report["describes_data_codes"] == []
    for p, row in zip(result.parameters, report["parameters"]):
        assert p.se_physical == row.get("se_physical") and p.se_factor == row.get("se_factor")
        # The profile's points: minima counted from 0 here, from 1 in the report.
        assert [(q.x, q.statistic, q.minimum + 1) for q in p.profile] == [
            (q["x"], q["statistic"], q["minimum"]) for q in row["profile"]]
        assert p.profile
    assert without_timing(result.to_dict()) == without_timing(report)


def test_fits_in_two_threads_equal_fits_one_after_the_other(example_copy):
    experiment = cellfit.read_experiment(".")
    inputs = example_inputs()
    seeds = (1, 2)

    def fit(seed):
        return cellfit.fit(experiment, starts=3, jobs=2, seed=seed, intervals=False, **inputs)

    one_after_the_other = [fit(seed) for seed in seeds]
    side_by_side = [None, None]

    def fit_into(slot):
        side_by_side[slot] = fit(seeds[slot])

    threads = [threading.Thread(target=fit_into, args=(slot,)) for slot in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    for alone, beside in zip(one_after_the_other, side_by_side):
        assert beside.x.tolist() == alone.x.tolist()
        assert without_timing(beside.to_dict()) == without_timing(alone.to_dict())
    # Different seeds, different starts: the comparison above could tell the fits apart.
    assert one_after_the_other[0].to_dict()["runs"] != one_after_the_other[1].to_dict()["runs"]


def test_the_gil_is_released_while_a_fit_runs(example_copy):
    experiment = cellfit.read_experiment(".")
    fitting = threading.Thread(
        target=cellfit.fit, args=(experiment,),
        kwargs=dict(starts=2, jobs=1, intervals=False, **example_inputs()))
    started = time.perf_counter()
    fitting.start()
    ticks = 0
    while fitting.is_alive():
        time.sleep(0.001)  # gives the GIL away; getting it back needs the fit not to hold it
        ticks += 1
    seconds = time.perf_counter() - started
    # A fit that held the GIL would let this thread run once or twice in all that time.
    assert seconds < 0.05 or ticks >= 10, (seconds, ticks)


def test_the_views_agree_on_units_and_numbering(example_copy):
    # One charge record 20 mV off: an outlier the console, the report and Python all name.
    lines = (example_copy / "Voltage data.txt").read_text().splitlines()
    charge, discharge = lines[51].split()
    lines[51] = f"{float(charge) + 0.02!r} {discharge}"
    (example_copy / "Voltage data.txt").write_text("\n".join(lines) + "\n")
    status, console = run("CELLFIT_PROGRAM", "--least-squares", "--starts", "3",
                          "--no-intervals", cwd=example_copy)
    assert status == 3, console  # a gross misfit, its files written
    report = json.loads((example_copy / "Estimation report.json").read_text())

    result = cellfit.fit(cellfit.read_experiment("."), starts=3, intervals=False,
                         **example_inputs())
    # Python: SI units and 0-based indices; the report and the console: mV where the name says
    # so, and numbers from 1.
    assert result.best_start + 1 == report["best"]["start"]
    assert f"Best start: {result.best_start + 1} " in console
    assert 1000.0 * result.rmse_charge == report["best"]["rmse_charge_mV"]
    assert f"RMSE: charge {1000.0 * result.rmse_charge:.4g} mV" in console
    step = result.experiments[0].steps[0]
    assert step.outliers == [50]
    assert result.to_dict()["experiments"][0]["steps"][0]["outliers"] == [51]
    assert report["experiments"][0]["steps"][0]["outliers"] == [51]
    assert "record 51" in console
    assert 1000.0 * step.rmse == report["experiments"][0]["steps"][0]["rmse_mV"]
    # None where the report has null.
    for p, written in zip(result.parameters, report["parameters"]):
        assert p.on_bound is None and written["on_bound"] is None
        assert p.interval95_physical is None and written["interval95_physical"] is None
    assert result.describes_data is False and result.gross_misfit is True
    assert result.describes_data_codes == report["describes_data_codes"]
