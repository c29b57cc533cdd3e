"""Symbols per second of the symbol map: cpu_symbols on one thread and on all threads,
gpu_symbols and split_symbols on the GPU, beside the NumPy model of the same map
(tests/symmap_ref.py), printed as rates and as ratios to NumPy.

    python bench/bench_symmap.py [--min-log2 16] [--max-log2 24] [--numpy-max-log2 20]

The one-thread figures come from a child process whose CPU affinity is set to one core before
ombrel is imported, so the worker pool starts with one thread. NumPy's elementwise loops are
single-threaded, so its column compares with the one-thread column. The GPU columns read "-" when
the module has no GPU compute path; the kernel milliseconds of the two passes are printed for the
largest size. Below each row, the one-thread rate on each path of the vector math (the C
library's one-value functions, the narrow body, the AVX2 body on an AVX-512 processor, the
default: the widest body the processor runs) and its ratio to NumPy. Nothing here asserts a time.
"""

import os

from timing import (SPEED_UP, best_of, line, math_paths_line, size_parser, tests_module,
                    thread_rows, timed)

# The link of the tests: 4 SNU modulation over 3 dB, 0.02 SNU excess noise, a 60 % efficient
# receiver with 0.05 SNU electronic noise, 1 kHz lasers at 100 MBd, the pilot 10 dB above the
# modulation at a quarter of the symbol rate.
LINK = dict(seed=2024, va=4.0, t=0.5, xi=0.02, eta=0.6, vel=0.05, lw_alice=1e3, lw_lo=1e3,
            symbol_rate=1e8, pilot_db=10.0, pilot_frac=0.25)


def cpu_times(sizes, repeat):
    """{n: best seconds} for cpu_symbols in this process."""
    from ombrel import _core

    _core.cpu_symbols(n=1 << 12, **LINK)  # starts the pool
    return {n: best_of(lambda: _core.cpu_symbols(n=n, **LINK), repeat) for n in sizes}


def gpu_times(name, sizes, repeat):
    """({n: best seconds}, stats of the largest run) for a GPU variant, or (None, reason)."""
    from ombrel import _core

    fn = getattr(_core, name, None)
    if fn is None:
        return None, f"{name} is not built"
    if not _core.gpu_ready():
        return None, _core.gpu_probe()
    fn(n=1 << 12, **LINK)  # builds the buffers of the first size class
    times, last = {}, None
    for n in sizes:
        times[n], last = timed(lambda: fn(n=n, **LINK), repeat)
    return times, last


def rate(n, seconds):
    return n / seconds / 1e6


def main():
    parser = size_parser(__doc__, 16, 24)
    parser.add_argument("--numpy-max-log2", type=int, default=20)
    args = parser.parse_args()
    rows = thread_rows(__file__, args, cpu_times)
    threads = len(os.sched_getaffinity(0))
    ref = tests_module("symmap_ref")

    line(f"symbol map, {threads} threads; Msym/s = million symbols per second; "
         f"the baseline is the NumPy model (ratios where NumPy ran)")
    line(f"  ({SPEED_UP})")
    from ombrel import _core

    line(f"GPU: {_core.gpu_probe()}")
    cols = ("numpy", "cpu 1t", "cpu all", "gpu", "split")
    head = f"{'n':>6} " + " ".join(f"{c:>9}" for c in cols) + " " + " ".join(
        f"{c + ' vs np':>14}" for c in cols[1:])
    line(head)
    line("-" * len(head))
    fused_last = split_last = None
    for n, one_thread, all_threads in rows:
        fused, fused_last = gpu_times("gpu_symbols", [n], args.repeat)
        split, split_last = gpu_times("split_symbols", [n], args.repeat)
        numpy_time = (best_of(lambda: ref.run(n=n, **LINK), 1)
                      if n <= 1 << args.numpy_max_log2 else None)
        rates = [
            rate(n, numpy_time) if numpy_time is not None else None,
            rate(n, one_thread[n]),
            rate(n, all_threads[n]),
            rate(n, fused[n]) if fused else None,
            rate(n, split[n]) if split else None,
        ]
        cells = [f"{r:9.2f}" if r is not None else f"{'-':>9}" for r in rates]
        # Rate ratios: (n / our time) / (n / NumPy's time) = NumPy's time / our time.
        ratios = [f"{r / rates[0]:13.1f}x" if r is not None and rates[0] else f"{'-':>14}"
                  for r in rates[1:]]
        line(f"{'2^%d' % (n.bit_length() - 1):>6} " + " ".join(cells) + " " + " ".join(ratios))
        math_paths_line(__file__, args, n, numpy_time)
    for name, last in (("gpu_symbols", fused_last), ("split_symbols", split_last)):
        if last is not None and not isinstance(last, str):
            line(f"{name} at 2^{args.max_log2}: first pass {last.walk_ms:.3f} ms, "
                 f"second pass {last.fused_ms:.3f} ms, host {last.host_ms:.3f} ms, "
                 f"{last.groups} records")

if __name__ == "__main__":
    main()
