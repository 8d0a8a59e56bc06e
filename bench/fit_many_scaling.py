#!/usr/bin/env python3
"""Throughput of cellfit.fit_many: 64 fits of noisy copies of the bundled example (1 mV of
noise, each copy its own seed), with the fit's defaults (20 starts, intervals) and one thread
per fit, in a local pool of 1, 2, 4 and 8 worker processes and on a pool of 8 threads.

    PYTHONPATH=build/release/python bench/fit_many_scaling.py [FITS] [REPEATS]

Prints a Markdown table: wall time (pool start included, as a user sees it; best of REPEATS,
default 1), fits per second, the efficiency against one worker (throughput / (workers x
throughput at 1)), and the CPU time the batch took (the workers' processes, their start
included, or this process's for threads) against one worker's. Checks that every
configuration gives the same estimates, bit for bit. Prints the load average before and after:
on a machine busy with other work the wall-time efficiency falls, while the CPU time shows
whether the pool itself costs anything."""
import concurrent.futures
import os
import pathlib
import resource
import sys
import time

import numpy as np

import cellfit

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "flowcell"


def noisy_copies(count, noise=1e-3):
    example = cellfit.read_experiment(EXAMPLE)
    copies = []
    for seed in range(count):
        rng = np.random.default_rng(seed)
        copies.append(cellfit.Experiment(
            example.current, example.charge_interval, example.discharge_interval,
            example.charge + rng.normal(0.0, noise, example.records),
            example.discharge + rng.normal(0.0, noise, example.records),
            outputs=example.outputs, directory=f"copy {seed}"))
    return copies


def cpu_seconds():
    """CPU time so far of this process and of its finished children (the pool's workers)."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def timed(items, repeats, **where):
    best = None
    for _ in range(repeats):
        cpu = cpu_seconds()
        started = time.perf_counter()
        fits = cellfit.fit_many(items, cellfit.DEFAULT_BOUNDS, cellfit.DEFAULT_GUESS, jobs=1,
                                **where)
        seconds = time.perf_counter() - started
        cpu = cpu_seconds() - cpu  # the pool has been shut down: its workers are counted
        if best is None or seconds < best[0]:
            best = (seconds, cpu, fits)
    return best


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    items = noisy_copies(count)
    print(f"load average before: {os.getloadavg()}, {os.cpu_count()} cores")
    rows = []
    reference = None
    configurations = [(f"{n} worker process{'es' if n > 1 else ''}", n, dict(max_workers=n))
                      for n in (1, 2, 4, 8)]
    for label, workers, where in configurations + [("8 threads (ThreadPoolExecutor)", 8, None)]:
        if where is None:
            with concurrent.futures.ThreadPoolExecutor(8) as threads:
                seconds, cpu, fits = timed(items, repeats, client=threads)
        else:
            seconds, cpu, fits = timed(items, repeats, **where)
        failed = [f for f in fits if isinstance(f, cellfit.FailedFit)]
        assert not failed, failed
        estimates = [f.x.tobytes() for f in fits]
        if reference is None:
            reference = estimates
        assert estimates == reference, f"{label}: other estimates than with one worker"
        rows.append((label, workers, seconds, cpu))
        print(f"  {label}: {seconds:.2f} s, CPU {cpu:.1f} s, load {os.getloadavg()[0]:.1f}",
              file=sys.stderr)
    print(f"load average after: {os.getloadavg()}")
    base = count / rows[0][2]
    print()
    print(f"| {count} fits | wall time / s | fits / s | efficiency against 1 worker | "
          "CPU time / s | CPU time against 1 worker |")
    print("| --- | --- | --- | --- | --- | --- |")
    for label, workers, seconds, cpu in rows:
        throughput = count / seconds
        print(f"| {label} | {seconds:.2f} | {throughput:.2f} | "
              f"{throughput / (workers * base):.2f} | {cpu:.1f} | {cpu / rows[0][3]:.2f} |")


if __name__ == "__main__":
    main()
