"""The package's objects as a notebook and a process pool use them: reprs that show the values,
to_dict(), equality, pickles that read back bit for bit, and tables as DataFrames."""
import copy
import pickle
import struct
import subprocess
import sys

import numpy as np
import pytest

import cellfit
from conftest import EXAMPLE, example_inputs

PROTOCOL_TEXT = """charge_end_voltage 1.7
hold_end_current 0.0003
discharge_end_voltage 0.8
rest before_discharge 60 2
30 1.5
60 1.49
"""


@pytest.fixture(scope="module")
def result():
    # A design and a noise given: the optional parts are there to be pickled too; R held
    # fixed: its standard error and correlations are NaN, which must come back as NaN.
    inputs = example_inputs()
    inputs["bounds"][4] = (0.3, 0.3)
    return cellfit.fit(cellfit.read_experiment(EXAMPLE), starts=3, jobs=2, design=[0.05],
                       noise=1e-3, **inputs)


def bits(value):
    """Every double of a plain-Python tree by its bits, so that NaN equals NaN and -0 does not
    equal 0."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    if isinstance(value, list):
        return [bits(v) for v in value]
    return value


def test_pickles_read_back_bit_for_bit(result, example_copy):
    (example_copy / "Protocol.txt").write_text(PROTOCOL_TEXT)
    experiment = cellfit.read_experiment(example_copy)
    assert experiment.protocol is not None
    simulation = cellfit.simulate(result.x, 0.02, 21.0, 23.0, records=196)
    assert np.isnan(result.statistics.standard_error[4])
    for value in (result, experiment, experiment.protocol, simulation,
                  result.parameters[0], result.design):
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):  # 0 and 1 predate new-style types
            back = pickle.loads(pickle.dumps(value, protocol))
            assert type(back) is type(value)
            assert back == value
            assert bits(back.to_dict()) == bits(value.to_dict())
        assert copy.deepcopy(value) == value


def test_a_pickle_reads_back_in_another_process(result):
    # What a process pool does: the bytes go to another interpreter and come back.
    script = ("import pickle, sys; import cellfit; "
              "r = pickle.load(sys.stdin.buffer); sys.stdout.buffer.write(pickle.dumps(r))")
    done = subprocess.run([sys.executable, "-c", script], input=pickle.dumps(result),
                          capture_output=True, check=True)
    back = pickle.loads(done.stdout)
    assert back == result
    assert back.x.tobytes() == result.x.tobytes()


def test_equality_means_the_same_values():
    def make(**change):
        arguments = dict(current=0.02, charge_interval=21.0, discharge_interval=23.0,
                         charge=[1.5, 1.55, 1.6], discharge=[1.4, 1.35, 1.3])
        arguments.update(change)
        return cellfit.Experiment(**arguments)

    assert make() == make()
    assert make() != make(current=0.03)
    assert make() != make(charge=[1.5, 1.55, 1.6000000000000003])  # one bit
    assert make() != "an experiment"
    with pytest.raises(TypeError):
        hash(make())  # it can be changed, so it has no hash
    with pytest.raises(ValueError, match="not the state of a cellfit object"):
        cellfit.Experiment.__new__(cellfit.Experiment).__setstate__(b"\x01\x00")


def test_reprs_show_the_values(result):
    text = repr(result)
    # The parameter table: each name with its value as the parameters hold it.
    for p in result.parameters:
        assert p.name in text and f"{p.physical:.6g}" in text and p.verdict in text
    assert f"{result.f:.6g}" in text and "converged" in text
    assert "0x" not in text
    for value in (result.parameters[0], result.starts[0], result.minima[0], result.statistics,
                  result.experiments[0], result.experiments[0].steps[0], result.design,
                  result.design.candidates[0]):
        shown = repr(value)
        assert shown.startswith(f"<cellfit.{type(value).__name__} ") and "0x" not in shown
    assert f"{result.starts[0].f:.6g}" in repr(result.starts[0])
    experiment = cellfit.Experiment(0.02, 21.0, 23.0, [1.5] * 3, [1.4] * 3, directory="cell 7")
    assert repr(experiment) == ("<cellfit.Experiment 'cell 7': 3 records at current = 0.02 A, "
                                "charge_interval = 21 s, discharge_interval = 23 s, outputs = 3>")


def test_to_dict_gives_plain_values(result):
    p = result.parameters[3].to_dict()
    assert p["name"] == "D" and p["x"] == result.parameters[3].x
    step = result.experiments[0].steps[0].to_dict()
    assert step["rmse"] == result.experiments[0].steps[0].rmse
    assert isinstance(result.starts[0].to_dict()["x0"], list)
    # FitResult's is the report's layout, which pickles and JSON carry alike.
    assert result.to_dict()["best"]["x"] == result.x.tolist()


def test_tables_have_a_row_per_item_and_a_column_per_field(result):
    pytest.importorskip("pandas")
    parameters = result.parameters_frame()
    assert list(parameters.index) == ["k_a", "k_c", "E0", "D", "R"]
    assert parameters.loc["E0", "x"] == result.parameters[2].x
    for column in ("physical", "unit", "se_x", "interval95_physical_lower",
                   "interval95_physical_upper", "verdict"):
        assert column in parameters.columns, column
    starts = result.starts_frame()
    assert len(starts) == len(result.starts)
    assert starts.loc[result.best_start, ["x1", "x2", "x3", "x4", "x5"]].tolist() == \
        result.starts[result.best_start].x.tolist()
    assert "x0_x1" in starts.columns and "converged" in starts.columns
    minima = result.minima_frame()
    assert len(minima) == len(result.minima) and minima.iloc[0]["f"] == result.minima[0].f
    steps = result.steps_frame()
    assert list(steps["step"]) == ["charge", "discharge"]
    assert steps.iloc[0]["rmse"] == result.experiments[0].steps[0].rmse
    assert len(result.experiments_frame()) == 1
    assert set(result.warnings_frame().columns) <= {"code", "message"}
