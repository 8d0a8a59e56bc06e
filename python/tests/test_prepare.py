"""cellfit.prepare: a cycler's samples in memory prepared as cellfit-prepare prepares an export.

The cycle is a closed form, logged every 10 s: rest; a charge of 1000 s at 20 mA whose voltage
rises linearly from 1.5 to 1.7 V; a hold at 1.7 V of 500 s whose current falls exponentially to
0.3 mA; rest; a discharge of 1234.5 s at -20 mA whose voltage falls linearly from 1.45 to 0.8 V;
rest. Linear interpolation reproduces the linear steps exactly, so every record has a known
value."""
import math

import numpy as np
import pytest

import cellfit


def cycle():
    """time (s), current (A), voltage (V) and step label of each sample."""
    rows = [(10.0 * j, 0.0, 1.45, 1) for j in range(10)]
    rows += [(100 + 10.0 * j, 0.02, 1.5 + 0.2 * j / 100, 2) for j in range(101)]
    decay = 500 / math.log(0.02 / 0.3e-3)
    rows += [(1100 + 10.0 * j, 0.02 * math.exp(-10.0 * j / decay), 1.7, 3) for j in range(51)]
    rows += [(1600 + 10.0 * j, 0.0, 1.6, 4) for j in range(1, 10)]
    for j in range(125):
        tau = min(10.0 * j, 1234.5)
        rows.append((1700 + tau, -0.02, 1.45 - 0.65 * tau / 1234.5, 5))
    rows += [(2934.5 - 4.5 + 10.0 * j, 0.0, 1.0, 6) for j in range(1, 7)]
    return [np.array(column) for column in zip(*rows)]


def expect_model_records(e):
    # 200 outputs span the charge (1000 s, the hold is shorter) every 5 s and the discharge
    # every 6.1725 s, rounded up to four digits; the record k after each step's start is on the
    # closed-form line (to rounding), the last discharge record beyond the end at its voltage.
    assert (e.records, e.outputs) == (200, 200)
    assert (e.charge_interval, e.discharge_interval) == (5.0, 6.173)
    assert e.current == pytest.approx(0.02, rel=1e-15)
    k = np.arange(1, 201)
    np.testing.assert_allclose(e.charge, 1.5 + 0.2 * np.minimum(5.0 * k, 1000) / 1000, atol=1e-12)
    np.testing.assert_allclose(e.discharge, 1.45 - 0.65 * np.minimum(6.173 * k, 1234.5) / 1234.5,
                               atol=1e-12)
    assert e.protocol.charge_end_voltage == 1.7
    assert e.protocol.hold_end_current == pytest.approx(0.3e-3, rel=1e-9)
    assert e.protocol.before_discharge.duration == 100.0


@pytest.mark.parametrize("with_steps", [True, False], ids=["step labels", "no step labels"])
def test_arrays_give_the_records_of_the_closed_form(with_steps):
    time, current, voltage, step = cycle()
    e = cellfit.prepare(time, voltage, current, step=step if with_steps else None)
    expect_model_records(e)
    assert e.notices == []
    # The charge counted negative by the instrument is the same cycle.
    assert cellfit.prepare(time, voltage, -current).charge.tolist() == e.charge.tolist()


def test_a_dataframe_with_an_exports_headers_is_read_as_the_export():
    pandas = pytest.importorskip("pandas")
    time, current, voltage, step = cycle()
    # Milliamperes and millivolts under the headers a cycler writes: the units from the headers,
    # and thousands of "Volts" decided as mV.
    frame = pandas.DataFrame({"Step_Index": step, "Test_Time(s)": time,
                              "Current(mA)": current * 1e3, "Volts": voltage * 1e3})
    e = cellfit.prepare(frame, step="Step_Index")
    expect_model_records(e)
    assert any("read as mV" in notice for notice in e.notices), e.notices
    # Date-times as the time.
    frame = pandas.DataFrame({"Date Time": pandas.Timestamp("2024-11-20 11:38:41.707")
                              + pandas.to_timedelta(time, unit="s"),
                              "I/mA": current * 1e3, "Ewe/V": voltage})
    expect_model_records(cellfit.prepare(frame))


def test_what_cannot_be_prepared_is_refused_with_the_reason():
    time, current, voltage, step = cycle()
    no_discharge = time < 1700
    backwards = time.copy()
    backwards[40] = 0.0
    cases = [
        ((time[no_discharge], voltage[no_discharge], current[no_discharge]),
         "no discharge at constant current"),
        ((time, voltage * 1e3, current), r"voltage\[0\] is 1450.000000 V"),
        ((backwards, voltage, current), "time goes back at sample 40"),
        ((time, voltage[:-1], current), "one of each per sample"),
    ]
    for arguments, expected in cases:
        with pytest.raises(ValueError, match=expected):
            cellfit.prepare(*arguments)
    # A refusal names samples by their index and lists the steps found.
    with pytest.raises(ValueError, match=r"found: rest, lines 0 to 9"):
        cellfit.prepare(time[no_discharge], voltage[no_discharge], current[no_discharge])
