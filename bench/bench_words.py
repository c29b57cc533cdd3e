"""Raw Threefry blocks per second from cpu_words and gpu_words, beside NumPy's Philox in the
same run, and the fixed cost of one GPU round trip (gpu_empty).

All three produce 128 random bits per block (Philox's random_raw gives 64-bit words: two per
block), so blocks per second compare random bits per second. gpu_words times include the upload
of the configuration, the dispatch and the read-back. cpu_words is timed three ways in the same
run: on every thread with the widest vector body this processor runs (this process), on one
thread with that body, and on one thread with the narrow body (children pinned to one CPU before
ombrel is imported, the second started with OMBREL_SIMD=sse2). The one-thread narrow figure is
the generator as it stood before the wide body and the worker pool. NumPy's Philox runs on one
thread. Ratios are speed-ups, "speed-up = baseline time / our time": above 1, ours is faster.
Run: python bench/bench_words.py
"""

import json
import os
import subprocess
import sys

# NumPy's OpenBLAS starts its threads at import and they spin a while waiting for work; nothing
# here calls BLAS, so one BLAS thread keeps them off the cores the worker pool is timed on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from ombrel import _core  # noqa: E402
from timing import SPEED_UP, best_of, line  # noqa: E402

REPEAT = 5
# 4194240 = 64 * 65535: the largest single dispatch where a dimension takes 65535 workgroups.
SIZES = (2**12, 2**16, 2**20, 4194240)


def cpu_time(n):
    return best_of(lambda: _core.cpu_words(1, 2, 0, n, 0), REPEAT)


def one_thread_times(narrow):
    """{n: cpu_time(n)} in a child process pinned to one CPU, with the narrow body when
    `narrow` (OMBREL_SIMD=sse2)."""
    env = dict(os.environ)
    env.pop("OMBREL_SIMD", None)
    if narrow:
        env["OMBREL_SIMD"] = "sse2"
    child = subprocess.run([sys.executable, __file__, "--child"], check=True,
                           capture_output=True, text=True, env=env)
    return {int(k): v for k, v in json.loads(child.stdout).items()}


def main():
    if "--child" in sys.argv:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print(json.dumps({n: cpu_time(n) for n in SIZES}))
        return
    gpu = _core.gpu_ready()
    threads = len(os.sched_getaffinity(0))
    line("load average before the run: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    line(f"backend: {_core.backend_info()}")
    line(f"gpu: {_core.gpu_probe()}")
    if gpu:
        empty = sorted(_core.gpu_empty() for _ in range(20))
        line(f"gpu_empty: median {empty[len(empty) // 2]:.3f} ms, best {empty[0]:.3f} ms")
    line(f"cpu = cpu_words, wide body, {threads} threads; 1t = wide body, one thread; "
         f"narrow = OMBREL_SIMD=sse2, one thread (the generator before the wide body and the "
         f"pool); Philox = NumPy, one thread")
    line(f"  ({SPEED_UP})")
    one_wide = one_thread_times(narrow=False)
    one_narrow = one_thread_times(narrow=True)
    line(f"{'blocks':>10} {'cpu Mblk/s':>11} {'1t Mblk/s':>10} {'narrow Mblk/s':>14} "
         f"{'gpu Mblk/s':>11} {'Philox Mblk/s':>14} {'Philox/cpu':>11} {'Philox/1t':>10} "
         f"{'narrow/1t':>10} {'narrow/cpu':>11} {'cpu/gpu':>8}")
    for n in SIZES:
        t_cpu = cpu_time(n)
        t_one, t_narrow = one_wide[n], one_narrow[n]
        t_gpu = best_of(lambda: _core.gpu_words(1, 2, 0, n, 0), REPEAT) if gpu else float("nan")
        bitgen = np.random.Philox(1)
        t_np = best_of(lambda: bitgen.random_raw(2 * n), REPEAT)
        line(f"{n:>10} {n / t_cpu / 1e6:>11.1f} {n / t_one / 1e6:>10.1f} "
             f"{n / t_narrow / 1e6:>14.1f} {n / t_gpu / 1e6:>11.1f} {n / t_np / 1e6:>14.1f} "
             f"{t_np / t_cpu:>11.2f} {t_np / t_one:>10.2f} {t_narrow / t_one:>10.2f} "
             f"{t_narrow / t_cpu:>11.2f} {t_cpu / t_gpu:>8.2f}")

if __name__ == "__main__":
    main()
