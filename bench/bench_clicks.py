"""Slots per second of the click simulation `run_clicks`, on one thread and on all threads in
the same run, without and with laser phase noise.

    python bench/bench_clicks.py [--min-log2 20] [--max-log2 24] [--repeat 3]

The one-thread figures come from a child process whose CPU affinity is set to one core before
ombrel is imported, so the worker pool starts with one thread. Ratios are speed-ups,
"speed-up = baseline time / our time", the baseline being the one-thread run: the gain from the
worker pool, measured in one run. The detector pass is sequential by the model; without an
afterpulse curve its chunks are guessed in parallel and settled in order, and what stays on one
thread are the settling and, with phase noise or a timing response, the in-order sums of light
and phase error. The load average is printed first: other processes on the machine lower the
all-thread figure. Nothing here asserts a time.
"""

import os

# NumPy's OpenBLAS starts its threads at import and they spin a while waiting for work; nothing
# here calls BLAS, so one BLAS thread keeps them off the cores the worker pool is timed on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from timing import SPEED_UP, best_of, line, size_parser, thread_rows

# A metropolitan DPS link: 0.1 photons at Bob, darks, a short dead time, no afterpulse curve.
LINK = dict(seed=7, mu=0.2, t=0.5, eta=0.6, dark=1e-6, visibility=0.98, delay=1,
            symbol_rate=1e9, dead_time=0.0, afterpulse=0.0, chunk=0, keep_record=False)
LINEWIDTHS = (0.0, 1e5)


def native_times(sizes, repeat):
    """{"linewidth/n": best seconds} for run_clicks in this process."""
    from ombrel import _core

    _core.run_clicks(n=1 << 12, linewidth=0.0, **LINK)  # starts the pool
    return {f"{lw}/{n}": best_of(lambda: _core.run_clicks(n=n, linewidth=lw, **LINK), repeat)
            for lw in LINEWIDTHS for n in sizes}


def main():
    args = size_parser(__doc__, 20, 24).parse_args()
    rows = thread_rows(__file__, args, native_times)
    threads = len(os.sched_getaffinity(0))
    line("load average before the run: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    line(f"run_clicks; {threads} threads; Mslot/s = million slots per second; "
         f"the baseline is the one-thread run")
    line(f"  ({SPEED_UP})")
    head = f"{'linewidth':>10} {'n':>6} {'1 thread':>9} {'all':>9} {'speed-up':>9}"
    line(head)
    line("-" * len(head))
    for n, one_thread, all_threads in rows:
        for lw in LINEWIDTHS:
            key = f"{lw}/{n}"
            t1, ta = one_thread[key], all_threads[key]
            line(f"{lw:>10g} {'2^%d' % (n.bit_length() - 1):>6} {n / t1 / 1e6:9.1f} "
                 f"{n / ta / 1e6:9.1f} {t1 / ta:8.2f}x")

if __name__ == "__main__":
    main()
