"""The figures of a FitResult: each draws what the result holds, on Axes it returns, and
saves as a PNG that reads back."""
import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import cellfit  # noqa: E402
from conftest import EXAMPLE, example_inputs  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def experiment():
    return cellfit.read_experiment(EXAMPLE)


@pytest.fixture(scope="module")
def result(experiment):
    return cellfit.fit(experiment, starts=6, jobs=2, **example_inputs())


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def saved_png(axes, path):
    axes.figure.savefig(path, dpi=60)
    image = plt.imread(path)
    assert path.read_bytes().startswith(PNG_SIGNATURE)
    assert image.shape[0] > 50 and image.shape[1] > 50
    # Not a blank canvas: something was drawn in more than one colour.
    assert np.unique(image.reshape(-1, image.shape[-1]), axis=0).shape[0] > 2


def test_profiles_draw_each_parameters_points_the_interval_line_and_estimate(result, tmp_path):
    axes = result.plot_profiles()
    assert len(axes) == 5 and all(ax.figure is axes[0].figure for ax in axes)
    for ax, p in zip(axes, result.parameters):
        assert p.profile, f"{p.name}: the example's fit should have profiled it"
        drawn = [line for line in ax.get_lines() if line.get_marker() == "o"]
        assert sum(len(line.get_xdata()) for line in drawn) == len(p.profile)
        assert len(drawn) == len({q.minimum for q in p.profile})
        xs = np.concatenate([line.get_xdata() for line in drawn])
        ys = np.concatenate([line.get_ydata() for line in drawn])
        assert sorted(zip(xs, ys)) == sorted((q.physical, q.statistic) for q in p.profile)
        horizontal = [line.get_ydata()[0] for line in ax.get_lines()
                      if len(set(line.get_ydata())) == 1 and line.get_marker() != "o"]
        assert cellfit._figures.CHI2_95 in horizontal
        # The interval and the estimate stay in view however far the outer points lie.
        low, high = sorted(ax.get_xlim())
        assert low <= p.physical <= high
        if p.interval95_physical is not None:
            assert low <= min(p.interval95_physical) and max(p.interval95_physical) <= high
        assert ax.get_ylim()[1] > cellfit._figures.CHI2_95
    saved_png(axes[0], tmp_path / "profiles.png")


def test_profiles_panel_says_so_when_nothing_was_profiled(experiment):
    plain = cellfit.fit(experiment, starts=2, jobs=2, intervals=False, **example_inputs())
    axes = plain.plot_profiles()
    assert all("no profile" in [t.get_text() for t in ax.texts] for ax in axes)
    with pytest.raises(ValueError, match="2 Axes given for 5 panels"):
        plain.plot_profiles(ax=plt.subplots(1, 2)[1])


def test_waterfall_draws_every_start_sorted(result, tmp_path):
    ax = result.plot_waterfall()
    ys = np.concatenate([line.get_ydata() for line in ax.get_lines()])
    xs = np.concatenate([line.get_xdata() for line in ax.get_lines()])
    assert sorted(ys) == sorted(s.f for s in result.starts)
    assert list(ys[np.argsort(xs)]) == sorted(s.f for s in result.starts)
    saved_png(ax, tmp_path / "waterfall.png")


def test_fit_draws_measured_and_simulated_records_of_each_step(result, experiment, tmp_path):
    fig, given = plt.subplots(1, 2)
    axes = cellfit.plot_fit(result, experiment, ax=given)
    assert list(axes) == list(given)
    for ax, measured in zip(axes, (experiment.charge, experiment.discharge)):
        points, curve = ax.get_lines()[:2]
        np.testing.assert_array_equal(points.get_ydata(), measured)
        # At the example's truth the simulated records are the measured ones to the fit's
        # residual (RMSE well below a millivolt).
        np.testing.assert_allclose(curve.get_ydata(), measured, atol=1e-3)
    saved_png(axes[0], tmp_path / "fit.png")


def test_missing_matplotlib_is_named(result, monkeypatch):
    import builtins
    real_import = builtins.__import__

    def without_matplotlib(name, *args, **kwargs):
        if name.startswith("matplotlib"):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", without_matplotlib)
    with pytest.raises(ImportError, match="python3-matplotlib"):
        result.plot_waterfall()
