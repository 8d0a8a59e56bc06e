"""Figures of a FitResult for notebooks, with matplotlib when it is installed. They only draw
what the result holds (and, for plot_fit, the cycle simulated at the estimate); each returns
what it drew on, so that a notebook can restyle it or save it."""
import numpy as np

from . import _cellfit

# Where the profile statistic crosses it, the 95 % interval ends (chi-square, one degree of
# freedom), as the library's profiles use it.
CHI2_95 = 3.841459

# k_a, k_c and D are exp(-x): their profiles read on a log axis.
LOG_PARAMETERS = ("k_a", "k_c", "D")


def pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("the figures of cellfit need matplotlib (Debian: python3-matplotlib; "
                          "pip: matplotlib)") from error
    return plt


def axes_grid(ax, count):
    """count Axes: those given (one Axes or a sequence of them), else a new figure's row."""
    plt = pyplot()
    if ax is None:
        figure, axes = plt.subplots(1, count, figsize=(3.2 * count, 3.0), squeeze=False,
                                    layout="constrained")
        return list(axes[0])
    axes = list(np.ravel(ax)) if isinstance(ax, (list, tuple, np.ndarray)) else [ax]
    if len(axes) != count:
        raise ValueError(f"ax: {len(axes)} Axes given for {count} panels")
    return axes


def plot_profiles(self, ax=None):
    """Each parameter's profile: the statistic (SS - SS_best) / s^2 of its points against the
    physical value, one line per minimum the profile started from, the 3.84 line where the
    95 % interval ends, the interval shaded and the estimate marked. ax: five Axes to draw on
    (default: a new figure). Returns the five Axes, in the order of result.parameters; a
    parameter without profile points (intervals=False, a fixed parameter) gets an empty panel
    that says so."""
    axes = axes_grid(ax, len(self.parameters))
    for panel, p in zip(axes, self.parameters):
        label = f"{p.name} / {p.unit}" if p.unit else p.name
        panel.set_xlabel(label)
        panel.set_ylabel("profile statistic")
        if not p.profile:
            panel.text(0.5, 0.5, "no profile", ha="center", va="center",
                       transform=panel.transAxes)
            panel.axvline(p.physical, color="k", lw=0.8)
            continue
        for minimum in sorted({q.minimum for q in p.profile}):
            points = [q for q in p.profile if q.minimum == minimum]
            panel.plot([q.physical for q in points], [q.statistic for q in points], "o-",
                       ms=3, lw=1, label="best point" if minimum == 0 else f"minimum {minimum}")
            blocked = [q for q in points if q.blocked]
            if blocked:
                panel.plot([q.physical for q in blocked], [q.statistic for q in blocked], "x",
                           color="r", ms=6, label="unsimulable nearby (upper bound)")
        panel.axhline(CHI2_95, color="0.4", ls="--", lw=0.8)
        if p.interval95_physical is not None:
            panel.axvspan(*p.interval95_physical, color="C2", alpha=0.15, lw=0)
        panel.axvline(p.physical, color="k", lw=0.8)
        zoom(panel, p)
        low, high = panel.get_xlim()
        if p.name in LOG_PARAMETERS and 0 < low and high > 10.0 * low:
            # Over a decade or more, a rate constant or D reads on a log axis; within one, a
            # log axis has no labelled ticks to read the values from.
            panel.set_xscale("log")
        if len({q.minimum for q in p.profile}) > 1:
            panel.legend(fontsize="x-small")
    return axes


def zoom(panel, p):
    """Shows the part of the profile that decides the interval: the statistic up to a few
    times 3.84 and the values where it stays there. A profile's outer points can lie
    thousands above it, which would flatten the interval into a line."""
    top = 3.0 * CHI2_95
    statistic = np.array([q.statistic for q in p.profile])
    if not np.nanmax(statistic) > top:
        return
    panel.set_ylim(-0.05 * top, top)
    near = [q.physical for q in p.profile if q.statistic <= top] + [p.physical]
    if p.interval95_physical is not None:
        near += list(p.interval95_physical)
    logarithmic = p.name in LOG_PARAMETERS and min(near) > 0
    ends = np.log(near) if logarithmic else np.array(near)
    low, high = ends.min(), ends.max()
    if not high > low:
        return
    pad = 0.15 * (high - low)
    low, high = low - pad, high + pad
    panel.set_xlim(*(np.exp([low, high]) if logarithmic else (low, high)))


def plot_waterfall(self, ax=None):
    """The starts' final criterion F, sorted from the smallest (on a log axis where F spans
    decades): a plateau of starts at the smallest F says the minimum was found from many
    places, steps say there are several minima. Starts that did not converge are drawn
    hollow. Returns the Axes."""
    plt = pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(5, 3.2), layout="constrained")
    order = sorted(range(len(self.starts)), key=lambda i: self.starts[i].f)
    f = np.array([self.starts[i].f for i in order])
    converged = np.array([self.starts[i].converged for i in order], dtype=bool)
    rank = np.arange(1, len(f) + 1)
    ax.plot(rank[converged], f[converged], "o", color="C0", ms=4, label="converged")
    if not converged.all():
        ax.plot(rank[~converged], f[~converged], "o", mfc="none", color="C3", ms=4,
                label="not converged")
        ax.legend(fontsize="small")
    finite = f[np.isfinite(f)]
    if len(finite) and finite.min() > 0 and finite.max() > 10.0 * finite.min():
        # Minima decades apart read on a log axis; within one decade it has no labelled ticks.
        ax.set_yscale("log")
    ax.set_xlabel("start, by final F")
    ax.set_ylabel("F")
    return ax


def plot_fit(result, experiment, ax=None):
    """The measured voltages of one experiment against the cycle simulated at the result's
    estimate (charge and discharge records, each against the time since its step began), and
    the protocol's end voltages where the experiment has a protocol. ax: two Axes (charge,
    discharge; default: a new figure). Returns the two Axes."""
    plt = pyplot()
    if ax is None:
        _, ax = plt.subplots(1, 2, figsize=(9, 3.2), sharey=True, layout="constrained")
    charge_ax, discharge_ax = axes_grid(ax, 2)
    sim = _cellfit.simulate(result.x, experiment.current, experiment.charge_interval,
                            experiment.discharge_interval, records=experiment.records,
                            outputs=experiment.outputs, protocol=experiment.protocol)
    protocol = experiment.protocol
    for panel, column, measured, interval, name, end in (
            (charge_ax, 0, experiment.charge, experiment.charge_interval, "charge",
             None if protocol is None else protocol.charge_end_voltage),
            (discharge_ax, 1, experiment.discharge, experiment.discharge_interval, "discharge",
             None if protocol is None else protocol.discharge_end_voltage)):
        t = interval * np.arange(1, len(measured) + 1)
        panel.plot(t, measured, ".", ms=3, color="k", label="measured")
        panel.plot(t, sim.records[:, column], "-", color="C1", lw=1.2, label="simulated")
        if end is not None:
            panel.axhline(end, color="0.4", ls="--", lw=0.8, label="protocol end voltage")
        panel.set_title(name)
        panel.set_xlabel("t since the step began / s")
    charge_ax.set_ylabel("voltage / V")
    charge_ax.legend(fontsize="small")
    return [charge_ax, discharge_ax]


def install():
    _cellfit.FitResult.plot_profiles = plot_profiles
    _cellfit.FitResult.plot_waterfall = plot_waterfall
