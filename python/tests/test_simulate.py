"""cellfit.simulate: the cycle the programs and the fit simulate, bit for bit."""
import math

import numpy as np
import pytest

import cellfit
from conftest import example_inputs, run, values

TRUTH = [11.5, 12.0, 1.35, 20.0, 0.3]  # the parameters the example's voltages were made at


def conditions():
    current, charge_interval, discharge_interval, outputs = (line[0] for line in
                                                             values("Experimental conditions.txt"))
    return dict(current=current, charge_interval=charge_interval,
                discharge_interval=discharge_interval, outputs=int(outputs))


def test_simulate_matches_the_programs_cycle(example_copy):
    # cellfit-simulate runs the cycle of the specified program, through the transfer files;
    # it prints every output with 17 digits, which read back to the same doubles.
    status, output = run("CELLFIT_SIMULATE_PROGRAM", "--output", "cycle.csv",
                         *map(repr, TRUTH), cwd=example_copy)
    assert status == 0, output
    rows = np.loadtxt(example_copy / "cycle.csv", delimiter=",", skiprows=1, ndmin=2)
    c = conditions()
    inputs = example_inputs()
    simulation = cellfit.simulate(TRUTH, records=196, rtol=inputs["rtol"], atol=inputs["atol"], **c)

    for number, step in enumerate((simulation.charge, simulation.hold, simulation.discharge), 1):
        mine = rows[rows[:, 0] == number]
        assert len(mine) > 0
        assert step.idid > 0
        assert np.array_equal(step.t, mine[:, 2])
        assert np.array_equal(step.y, mine[:, 3:10])
        assert simulation.step_ends[number - 1] == mine[-1, 2]

    # The records are the voltages of charge and discharge, the last one repeated beyond a
    # step's end, as the fit compares them.
    assert simulation.records.shape == (196, 2)
    for column, step in ((0, simulation.charge), (1, simulation.discharge)):
        stored = len(step.t)
        assert np.array_equal(simulation.records[:stored, column], step.y[:, 6])
        assert np.all(simulation.records[stored:, column] == step.y[-1, 6])


def test_the_records_are_those_the_fit_compares(example_copy):
    experiment = cellfit.read_experiment(".")
    result = cellfit.fit(experiment, starts=1, intervals=False, **example_inputs())
    inputs = example_inputs()
    simulation = cellfit.simulate(result.x, records=experiment.records, rtol=inputs["rtol"],
                                  atol=inputs["atol"], **conditions())
    residuals = np.column_stack([experiment.charge, experiment.discharge]) - simulation.records
    rmse = np.sqrt(np.mean(residuals ** 2, axis=0))
    # Only the order of the sums differs: a few roundings of sums of about 200 squares.
    assert rmse[0] == pytest.approx(result.rmse_charge, rel=1e-12)
    assert rmse[1] == pytest.approx(result.rmse_discharge, rel=1e-12)


PROTOCOL = """charge_end_voltage 1.65
hold_end_current 0.001
discharge_end_voltage 1.0
rest before_discharge 900 3
200 1.51
400 1.52
600 1.53
rest after_discharge 900 9
""" + "".join(f"{100 * k} {1.2 + 1e-3 * k}\n" for k in range(1, 10))


def test_a_protocol_is_the_cycle_the_program_and_the_fit_simulate(example_copy):
    (example_copy / "Protocol.txt").write_text(PROTOCOL)
    experiment = cellfit.read_experiment(".")
    inputs = example_inputs()
    result = cellfit.fit(experiment, starts=1, intervals=False, **inputs)
    simulation = cellfit.simulate(result.x, records=experiment.records, rtol=inputs["rtol"],
                                  atol=inputs["atol"], protocol=experiment.protocol,
                                  **conditions())
    assert simulation.failed_step == 0

    # The program's protocol mode writes the same outputs, the rests in the order they ran.
    status, output = run("CELLFIT_SIMULATE_PROGRAM", "--protocol", "Protocol.txt", "--output",
                         "cycle.csv", *map(repr, result.x), cwd=example_copy)
    assert status == 0, output
    rows = np.loadtxt(example_copy / "cycle.csv", delimiter=",", skiprows=1, ndmin=2)
    assert rows[:, 0].tolist() == sorted(rows[:, 0], key=[1, 2, 4, 3, 5].index)
    steps = (simulation.charge, simulation.hold, simulation.discharge,
             simulation.rest_before_discharge, simulation.rest_after_discharge)
    for number, step in enumerate(steps, 1):
        mine = rows[rows[:, 0] == number]
        assert np.array_equal(step.t, mine[:, 2]) and np.array_equal(step.y, mine[:, 3:10])
    # Each record of the rest before the discharge and its end; the rest after it to its end.
    assert simulation.rest_before_discharge.t.tolist() == [200.0, 400.0, 600.0, 900.0]
    assert simulation.rest_after_discharge.t[-1] == 900.0

    # What the fit compares: the first 300 s of the rest after the discharge; the fit's RMSE
    # from the same values, summed in another order.
    assert simulation.rest_after_discharge_records.t.tolist() == [100.0, 200.0, 300.0]
    residuals = np.column_stack([experiment.charge, experiment.discharge]) - simulation.records
    rmse = np.sqrt(np.mean(residuals ** 2, axis=0))
    assert rmse[0] == pytest.approx(result.rmse_charge, rel=1e-12)
    assert rmse[1] == pytest.approx(result.rmse_discharge, rel=1e-12)
    measured = [1.51, 1.52, 1.53, 1.201, 1.202, 1.203]
    assert len(simulation.compared) == 2 * experiment.records + len(measured)
    rests = np.array(measured) - simulation.compared[2 * experiment.records:]
    fitted = {step.step: step.rmse for step in result.experiments[0].steps}
    assert np.sqrt(np.mean(rests[:3] ** 2)) == pytest.approx(fitted["rest before_discharge"],
                                                             rel=1e-12)
    assert np.sqrt(np.mean(rests[3:] ** 2)) == pytest.approx(fitted["rest after_discharge"],
                                                             rel=1e-12)


def test_a_step_beyond_the_outputs_holds_its_last_voltage():
    # Two outputs per step, long before any step's end: every later record repeats the second.
    simulation = cellfit.simulate(TRUTH, 0.02, 21.0, 23.0, records=5, outputs=2)
    for column, step in ((0, simulation.charge), (1, simulation.discharge)):
        assert step.idid == 3 and len(step.t) == 2
        assert simulation.records[:, column].tolist() == [step.y[0, 6]] + [step.y[1, 6]] * 4
    assert simulation.step_ends.tolist() == [42.0, 42.0, 46.0]


@pytest.mark.parametrize("arguments, message", [
    (dict(current=0.0), "the applied current is 0; it must be a finite number other than 0"),
    (dict(current=math.inf), "the applied current is inf"),
    (dict(charge_interval=-1.0), "the output interval of charge and hold is -1; it must be"),
    (dict(discharge_interval=math.nan), "the output interval of discharge is nan"),
    (dict(records=0), "the record count is 0; it must be between 1 and 200"),
    (dict(records=3, outputs=4), "the output count NOUT is 4; it must be between 1 and"),
    (dict(rtol=1.0), "tolerances: rtol is 1; it must be below 1"),
    (dict(rtol=0.0, atol=0.0), "tolerances: rtol and atol are both 0"),
    (dict(x=[1.0, 2.0, 3.0, 4.0]), "x: expected five numbers, one per parameter x1..x5, got 4"),
    (dict(x=[1.0, 2.0, "3", 4.0, 5.0]), "x of parameter 3 is '3', not a number"),
    (dict(current="0.02"), "current is '0.02', not a number"),
])
def test_bad_conditions_raise_value_error(arguments, message):
    given = dict(x=TRUTH, current=0.02, charge_interval=21.0, discharge_interval=23.0,
                 records=10)
    given.update(arguments)
    with pytest.raises(ValueError) as error:
        cellfit.simulate(**given)
    assert message in str(error.value)
