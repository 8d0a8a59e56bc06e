"""How the package's objects show themselves: reprs, to_dict() and pandas tables. Each only
presents what the library's values hold."""
import math

import numpy as np

from . import _cellfit

PARAMETER_NAMES = ("x1", "x2", "x3", "x4", "x5")


def fields(cls):
    """The public attributes of a type of the extension, in the order they were defined."""
    return [name for name, member in vars(cls).items()
            if isinstance(member, property) and not name.startswith("_")]


def plain(value):
    """A value as plain Python: arrays as lists, the package's objects as dicts."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "to_dict"):
        return value.to_dict()
    return value


def to_dict(self):
    """Every attribute as plain Python (numpy arrays as lists, parts as dicts)."""
    return {name: plain(getattr(self, name)) for name in fields(type(self))}


def number(value):
    return "None" if value is None else f"{value:.6g}"


def brief(value):
    """A value short enough for a one-line repr."""
    if isinstance(value, np.ndarray):
        if value.ndim == 1 and value.size <= 5:
            return "[" + ", ".join(number(v) for v in value) + "]"
        return f"<{'x'.join(map(str, value.shape))} array>"
    if isinstance(value, float):
        return number(value)
    if isinstance(value, (list, tuple)):
        return f"[{len(value)} items]" if len(value) > 5 or any(
            hasattr(v, "to_dict") for v in value) else repr(list(value))
    if hasattr(value, "to_dict"):
        return f"<{type(value).__name__}>"
    return repr(value)


def generic_repr(self):
    parts = ", ".join(f"{name}={brief(getattr(self, name))}" for name in fields(type(self)))
    return f"<cellfit.{type(self).__name__} {parts}>"


def interval(pair, unit=""):
    if pair is None:
        return "None"
    return f"[{number(pair[0])}, {number(pair[1])}]" + (f" {unit}" if unit else "")


def uncertainty(p):
    """The physical uncertainty at one standard error: +- se_physical, or x/ se_factor."""
    if p.se_physical is not None:
        return f"+- {number(p.se_physical)}"
    if p.se_factor is not None:
        return f"x/ {number(p.se_factor)}"
    return "None"


def parameter_repr(self):
    return (f"<cellfit.ParameterEstimate {self.name} = {number(self.physical)} {self.unit} "
            f"{uncertainty(self)} (x = {number(self.x)}, se_x = {number(self.se_x)}), "
            f"interval95_physical = "
            f"{interval(self.interval95_physical, self.unit)}, on_bound = {self.on_bound!r}, "
            f"verdict = {self.verdict!r}>")


def parameter_table(parameters):
    """The parameters as aligned text: name, value, unit, physical uncertainty, x, se_x,
    interval, verdict."""
    rows = [("name", "physical", "unit", "uncertainty", "x", "se_x", "interval95_physical",
             "verdict")]
    for p in parameters:
        rows.append((p.name, number(p.physical), p.unit, uncertainty(p), number(p.x),
                     number(p.se_x), interval(p.interval95_physical), p.verdict))
    widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]))]
    return ["  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip()
            for row in rows]


def fit_result_repr(self):
    state = "converged" if self.converged else "not converged"
    lines = [f"<cellfit.FitResult {state}, f = {number(self.f)}, best_start = {self.best_start} "
             f"of {len(self.starts)}, rmse_charge = {number(self.rmse_charge)} V, "
             f"rmse_discharge = {number(self.rmse_discharge)} V, "
             f"describes_data = {self.describes_data}, {len(self.warnings)} warnings"]
    lines += parameter_table(self.parameters)
    return "\n".join(lines) + ">"


def experiment_repr(self):
    name = f"{self.directory!r}: " if self.directory else ""
    protocol = ", with protocol" if self.protocol is not None else ""
    return (f"<cellfit.Experiment {name}{self.records} records at current = "
            f"{number(self.current)} A, charge_interval = {number(self.charge_interval)} s, "
            f"discharge_interval = {number(self.discharge_interval)} s, outputs = "
            f"{self.outputs}{protocol}>")


def step_repr(self):
    end = f" to t = {number(self.t[-1])} s" if len(self.t) else ""
    return f"<cellfit.SimulatedStep {len(self.t)} outputs{end}, idid = {self.idid}>"


def simulation_repr(self):
    steps = ", ".join(f"{name}: {len(step.t)} outputs, idid = {step.idid}"
                      for name, step in (("charge", self.charge), ("hold", self.hold),
                                         ("discharge", self.discharge)))
    return f"<cellfit.Simulation {len(self.records)} records; {steps}>"


def warning_repr(self):
    return f"<cellfit.Warning {self.code}: {self.message}>"


# Tables ---------------------------------------------------------------------------------

def pandas():
    try:
        import pandas as pd
    except ImportError as error:
        raise ImportError("the tables of cellfit need pandas (Debian: python3-pandas; "
                          "pip: pandas)") from error
    return pd


def columns(obj, skip=()):
    """One row of a table: each attribute of obj; five values per parameter become the
    columns <name>_x1..<name>_x5 (x itself: x1..x5), a (lower, upper) pair <name>_lower and
    <name>_upper."""
    row = {}
    for name in fields(type(obj)):
        if name in skip:
            continue
        value = getattr(obj, name)
        if isinstance(value, np.ndarray) and value.shape == (5,) or (
                isinstance(value, list) and len(value) == 5
                and all(isinstance(v, (bool, float, int)) for v in value)):
            for parameter, v in zip(PARAMETER_NAMES, list(value)):
                row[parameter if name == "x" else f"{name}_{parameter}"] = v
        elif name.startswith("interval95") or name == "reaches_bound":
            pair = (None, None) if value is None else value
            row[f"{name}_lower"], row[f"{name}_upper"] = pair[0], pair[1]
        elif isinstance(value, np.ndarray):
            row[name] = value.tolist()
        elif hasattr(value, "to_dict") or (isinstance(value, list) and value
                                           and hasattr(value[0], "to_dict")):
            continue  # a part has its own table
        else:
            row[name] = value
    return row


def frame(rows, index=None):
    pd = pandas()
    table = pd.DataFrame(rows)
    if index is not None and len(table):
        table = table.set_index(index)
    return table


def parameters_frame(self):
    """The parameters as a pandas DataFrame, one row per parameter (index: name): every
    attribute of ParameterEstimate, intervals as <name>_lower and <name>_upper."""
    return frame([columns(p) for p in self.parameters], "name")


def starts_frame(self):
    """The starts as a pandas DataFrame, one row per start (index: start, 0-based): x0_x1..
    x0_x5 where it began, x1..x5 where it ended, f, converged, simulations, iterations,
    stop_reason."""
    rows = [dict(start=i, **columns(s)) for i, s in enumerate(self.starts)]
    return frame(rows, "start")


def minima_frame(self):
    """The distinct minima as a pandas DataFrame, smallest criterion first (index: minimum,
    0-based): x1..x5, f, starts, on_lower_x1.., on_upper_x1.."""
    rows = [dict(minimum=i, **columns(m)) for i, m in enumerate(self.minima)]
    return frame(rows, "minimum")


def experiments_frame(self):
    """How the estimate fits each experiment, one row per experiment (index: experiment,
    0-based): directory, current (A), records, outputs, rmse_charge and rmse_discharge (V)."""
    rows = [dict(experiment=i, **columns(e)) for i, e in enumerate(self.experiments)]
    return frame(rows, "experiment")


def steps_frame(self):
    """The residual diagnostics, one row per step of each experiment: experiment (0-based),
    directory, then every attribute of StepDiagnostics (rmse and noise in V, outliers as
    0-based record indices)."""
    rows = []
    for i, e in enumerate(self.experiments):
        for d in e.steps:
            rows.append(dict(experiment=i, directory=e.directory, **columns(d)))
    return frame(rows)


def warnings_frame(self):
    """The warnings, one row each: code, message."""
    return frame([columns(w) for w in self.warnings])


def install():
    types = [getattr(_cellfit, name) for name in dir(_cellfit)
             if isinstance(getattr(_cellfit, name), type)
             and getattr(_cellfit, name).__module__ in ("cellfit", "cellfit._cellfit")]
    special = {
        "FitResult": fit_result_repr,
        "ParameterEstimate": parameter_repr,
        "Experiment": experiment_repr,
        "SimulatedStep": step_repr,
        "Simulation": simulation_repr,
        "Warning": warning_repr,
    }
    for cls in types:
        cls.__repr__ = special.get(cls.__name__, generic_repr)
        if "to_dict" not in vars(cls):
            cls.to_dict = to_dict
    result = _cellfit.FitResult
    for table in (parameters_frame, starts_frame, minima_frame, experiments_frame, steps_frame,
                  warnings_frame):
        setattr(result, table.__name__, table)
