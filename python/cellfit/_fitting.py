"""fit with the bundled example's bounds and guess where none are given."""
import warnings

from . import _cellfit

# The bundled example's "bounds.txt" and "guess.txt" (examples/flowcell), in x1..x5.
DEFAULT_BOUNDS = ((8.0, 16.0), (8.0, 16.0), (1.0, 1.6), (17.0, 23.0), (0.0, 1.0))
DEFAULT_GUESS = (10.5, 13.0, 1.3, 21.0, 0.5)


class DefaultInputsWarning(UserWarning):
    """A fit took the bundled bounds or guess because none were given."""


def inputs(bounds, guess, caller, stacklevel=3):
    """The bounds and guess a fit uses, saying so when they are the bundled ones."""
    missing = [name for name, value in (("bounds", bounds), ("guess", guess)) if value is None]
    if missing:
        shown = {"bounds": DEFAULT_BOUNDS, "guess": DEFAULT_GUESS}
        warnings.warn(f"{caller}: no {' and no '.join(missing)} given; using the bundled "
                      f"example's: " + ", ".join(f"{name} = {shown[name]}" for name in missing),
                      DefaultInputsWarning, stacklevel=stacklevel)
    return (DEFAULT_BOUNDS if bounds is None else bounds,
            DEFAULT_GUESS if guess is None else guess)


def fit(experiments, bounds=None, guess=None, *, starts=20, jobs=None, seed=20240613,
        rtol=1e-8, atol=1e-10, intervals=True, design=None, noise=None):
    """The multi-start least-squares fit of the experiments (an Experiment or a sequence of
    them), jointly, as cellfit --least-squares runs it; returns a FitResult.

    bounds: five (lower, upper) pairs and guess: five numbers, in x1 = -ln k_a, x2 = -ln k_c,
    x3 = E0 / V, x4 = -ln D, x5 = R / ohm; where either is None, the bundled example's
    (DEFAULT_BOUNDS, DEFAULT_GUESS), with a DefaultInputsWarning. starts: the guess, then a
    Latin hypercube from seed (1 to 100000, as the command line takes); jobs: threads
    (default: every hardware thread; the result does not depend on them); rtol, atol: the
    integrator's tolerances ("daeinput.txt"); intervals: profile-likelihood intervals;
    design: candidate currents (A) of a next experiment; noise: the voltage noise (V) if known.

    Releases the GIL while it runs; Ctrl-C (a signal whose handler raises) stops it within a
    fraction of a second and raises KeyboardInterrupt, with none of its threads left running.
    Raises ValueError with cellfit's message for input it cannot work with."""
    bounds, guess = inputs(bounds, guess, "cellfit.fit")
    return _cellfit.fit(experiments, bounds, guess, starts=starts, jobs=jobs, seed=seed,
                        rtol=rtol, atol=atol, intervals=intervals, design=design, noise=noise)
