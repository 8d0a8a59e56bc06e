"""Input the library refuses raises ValueError with the message the command line prints."""
import shutil

import pytest

import cellfit
from conftest import EXAMPLE, example_inputs, run


def test_a_directory_the_command_line_refuses_raises_its_message(example_copy, tmp_path):
    cases = {
        "missing": None,
        "voltage 7 V": ("Voltage data.txt",
                        lambda text: text.replace("1.48151516735804", "7.0", 1)),
        "NOUT 0": ("Experimental conditions.txt", lambda text: text.replace("196", "0")),
    }
    for name, change in cases.items():
        directory = tmp_path / name.replace(" ", "-")
        if change:
            shutil.copytree(EXAMPLE, directory)
            file, edit = change
            (directory / file).write_text(edit((directory / file).read_text()))
        with pytest.raises(ValueError) as error:
            cellfit.read_experiment(directory)
        message = str(error.value)
        assert str(directory) in message, name
        # The working directory holds the bounds, guess and tolerances the run reads too.
        status, output = run("CELLFIT_PROGRAM", "--least-squares", "--experiment", str(directory),
                             cwd=example_copy)
        assert status == 1, (name, output)
        assert message in output, (name, message, output)


def test_bad_fit_arguments_raise_value_error(example_copy):
    experiment = cellfit.read_experiment(".")
    good = dict(experiments=experiment, starts=1, intervals=False, **example_inputs())
    bounds = good["bounds"]
    cases = [
        (dict(bounds=bounds[:4]), "bounds: expected five (lower, upper) pairs"),
        (dict(bounds=[(1.0, 2.0, 3.0)] * 5),
         "bounds of parameter 1: expected a (lower, upper) pair"),
        (dict(bounds=[(16.0, 8.0)] + bounds[1:]),
         "bounds: the lower bound 16 of parameter 1 is above its upper bound 8"),
        (dict(guess=[1.0] * 6), "guess: expected five numbers"),
        (dict(guess=[float("nan")] + good["guess"][1:]),
         "guess: the guess nan of parameter 1 is not a finite number"),
        (dict(starts=0), "the number of starts is 0; it must be between 1 and 100000"),
        (dict(seed=-1), "the seed is a whole number from 0 to 2^64 - 1, not -1"),
        (dict(experiments=[]), "there is no experiment to fit"),
        (dict(experiments="."), "experiments: expected a cellfit.Experiment or a sequence of them"),
        (dict(rtol=-1.0), "tolerances: rtol -1 and atol"),
    ]
    for change, message in cases:
        arguments = dict(good, **change)
        with pytest.raises(ValueError) as error:
            cellfit.fit(**arguments)
        assert message in str(error.value), (change, str(error.value))


GOOD_EXPERIMENT = dict(current=0.02, charge_interval=21.0, discharge_interval=23.0,
                       charge=[1.5, 1.55, 1.6], discharge=[1.4, 1.35, 1.3])


@pytest.mark.parametrize("change, message", [
    (dict(current=0.0), "current is 0 A; it must be a finite number other than 0"),
    (dict(current=float("nan")), "current is nan A"),
    (dict(current="20 mA"), "current is '20 mA', not a number"),
    (dict(charge_interval=-21.0), "charge_interval is -21 s; it must be finite and positive"),
    (dict(discharge_interval=float("inf")), "discharge_interval is inf s"),
    (dict(charge=[1.5, float("nan"), 1.6]),
     "charge[1] is nan V; a measured voltage must be finite and in (0, 5] V"),
    (dict(discharge=[1400.0, 1350.0, 1300.0]), "discharge[0] is 1400 V"),  # mV given
    (dict(charge=[1.5, 1.6]), "charge holds 2 voltages; an experiment has 3 to 200 records"),
    (dict(charge=[1.5] * 201, discharge=[1.4] * 201), "charge holds 201 voltages"),
    (dict(discharge=[1.4] * 4), "charge and discharge hold 3 and 4 voltages"),
    (dict(outputs=0), "outputs is 0; NOUT must be between 1 and the number of records, 3"),
    (dict(outputs=4), "outputs is 4; NOUT must be between 1 and the number of records, 3"),
])
def test_experiment_refuses_what_no_fit_can_use_when_made(change, message):
    with pytest.raises(ValueError) as error:
        cellfit.Experiment(**dict(GOOD_EXPERIMENT, **change))
    assert message in str(error.value)


def test_experiment_refuses_a_bad_value_set_later():
    experiment = cellfit.Experiment(**GOOD_EXPERIMENT)
    for name, value, message in (("current", 0.0, "current is 0 A"),
                                 ("charge", [1.5, -1.0, 1.6], "charge[1] is -1 V"),
                                 ("outputs", 9, "outputs is 9")):
        with pytest.raises(ValueError, match=message.replace("[", r"\[")):
            setattr(experiment, name, value)
    assert experiment == cellfit.Experiment(**GOOD_EXPERIMENT)  # unchanged
