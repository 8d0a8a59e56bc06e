"""The module keeps the command line's promises: Ctrl-C stops a fit at once, counts have the
command line's caps, and simulate never passes a failed cycle off as voltages."""
import math
import os
import signal
import threading
import time

import pytest

import cellfit
from conftest import EXAMPLE, example_inputs, run


def threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


def test_ctrl_c_stops_a_fits_work_at_once_and_leaves_no_thread():
    experiment = cellfit.read_experiment(EXAMPLE)
    before = threads_of_this_process()
    sent = []

    def interrupt():
        sent.append((time.monotonic(), time.process_time()))
        os.kill(os.getpid(), signal.SIGINT)

    # 2000 starts on 2 threads take about 40 s here: only the interrupt ends it this soon.
    timer = threading.Timer(1.0, interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        cellfit.fit(experiment, starts=2000, jobs=2, **example_inputs())
    answered = time.monotonic() - sent[0][0]
    worked = time.process_time() - sent[0][1]
    timer.join()
    # The fit's work stops at the signal: its threads spend about 0.02 s of CPU after it (the
    # evaluations under way), where the fit goes on at 2 s of CPU per second. CPU time does not
    # grow when a loaded machine keeps the process waiting for a core; the wall time does, so
    # it has a wide bound only, still far below the 40 s of the whole fit.
    assert worked < 0.5, worked
    assert answered < 10.0, answered
    assert threads_of_this_process() == before
    # The module is still usable, and the next fit is not stopped by the last one's request.
    assert cellfit.fit(experiment, starts=1, intervals=False, **example_inputs()).converged


@pytest.mark.parametrize("starts", [0, 100001, 2**31 - 1, 10**20])
def test_starts_have_the_command_lines_cap(starts, example_copy):
    with pytest.raises(ValueError) as error:
        cellfit.fit(cellfit.read_experiment("."), starts=starts, **example_inputs())
    assert str(error.value) == (f"the number of starts is {starts}; it must be between 1 and "
                                "100000")
    status, output = run("CELLFIT_PROGRAM", "--least-squares", "--starts", str(starts),
                         cwd=example_copy)
    assert status == 1 and "--starts" in output


@pytest.mark.parametrize("records", [0, 201, 2**40])
def test_records_have_the_cap_of_voltage_data(records):
    with pytest.raises(ValueError) as error:
        cellfit.simulate([11.5, 12.0, 1.35, 20.0, 0.3], 0.02, 21.0, 23.0, records=records)
    assert str(error.value) == f"the record count is {records}; it must be between 1 and 200"


@pytest.mark.parametrize("x, message", [
    ([math.nan, 12.0, 1.35, 20.0, 0.3], "x: x1 is nan; the cycle is simulated at finite"),
    ([11.5, 12.0, 1.35, math.inf, 0.3], "x: x4 is inf"),
    ([1e308, 12.0, 1.35, 20.0, 0.3], "the charge failed at its start (IDID -12)"),
    ([11.5, 12.0, 1.35, 20.0, 1e308], "the charge failed at its start (IDID -8)"),
])
def test_simulate_raises_where_no_voltage_was_simulated(x, message):
    with pytest.raises(ValueError) as error:
        cellfit.simulate(x, 0.02, 21.0, 23.0, records=5)
    assert message in str(error.value)
