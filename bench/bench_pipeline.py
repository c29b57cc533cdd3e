"""Symbols per second of the link simulation `run_symbols`, on one thread and on all threads,
beside the NumPy model of the same symbol model (tests/pipeline_ref.py) in the same run.

    python bench/bench_pipeline.py [--min-log2 18] [--max-log2 24] [--repeat 3]

The one-thread figures come from a child process whose CPU affinity is set to one core before
ombrel is imported, so the worker pool starts with one thread. NumPy's elementwise loops are
single-threaded, so its column compares with the one-thread column. Below each row, the
one-thread rate on each path of the vector math (the C library's one-value functions, the narrow
body, the AVX2 body on an AVX-512 processor, the default: the widest body the processor runs) and
its ratio to NumPy. Nothing here asserts a time.
"""

import os

import metro_link
from timing import SPEED_UP, best_of, line, math_paths_line, size_parser, tests_module, thread_rows

# The demonstration's metropolitan link at its seed.
LINK = dict(metro_link.LINK, seed=metro_link.SEED)


def native_times(sizes, repeat):
    """{n: best seconds} for run_symbols in this process."""
    from ombrel import _core

    _core.run_symbols(n=1 << 12, **LINK)  # starts the pool
    return {n: best_of(lambda: _core.run_symbols(n=n, **LINK), repeat) for n in sizes}


def main():
    parser = size_parser(__doc__, 18, 24)
    parser.add_argument("--numpy-repeat", type=int, default=1)
    args = parser.parse_args()
    rows = thread_rows(__file__, args, native_times)
    threads = len(os.sched_getaffinity(0))
    ref = tests_module("pipeline_ref")

    line(f"run_symbols, metropolitan link, block {LINK['block']}; {threads} threads; "
         f"Msym/s = million symbols per second; the baseline is the NumPy model")
    line(f"  ({SPEED_UP})")
    head = (f"{'n':>10} {'numpy':>9} {'1 thread':>9} {'all':>9} "
            f"{'1t vs np':>9} {'all vs np':>10} {'efficiency':>11}")
    line(head)
    line("-" * len(head))
    for n, one_thread, all_threads in rows:
        numpy_time = best_of(lambda: ref.run(n=n, **LINK), args.numpy_repeat)
        r_np = n / numpy_time / 1e6
        r_1 = n / one_thread[n] / 1e6
        r_all = n / all_threads[n] / 1e6
        # Rate ratios: (n / our time) / (n / NumPy's time) = NumPy's time / our time.
        line(f"{'2^%d' % (n.bit_length() - 1):>10} {r_np:9.2f} {r_1:9.2f} {r_all:9.2f} "
             f"{r_1 / r_np:8.1f}x {r_all / r_np:9.1f}x {r_all / (r_1 * threads):11.2f}")
        math_paths_line(__file__, args, n, numpy_time)

if __name__ == "__main__":
    main()
