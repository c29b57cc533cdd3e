"""The slack upper - key of the certified QPSK rates dm_secure and dm_trusted over a grid, as
the README quotes it: m = 4, nc = 10, beta = 0.95 and the other arguments at their defaults
(steps = 15); dm_trusted with the receiver of examples/dm_certified.py (eta_d = 0.719,
v_el = 0.01 SNU). Fibre at 0.2 dB/km; dm_secure's eta is the channel alone (an ideal receiver).

Prints one line per point and, per function and excess noise, the largest (upper - key) / upper
with the point where it occurs. The calls run in a few spawned processes (each call uses the
worker pool itself); on 8 cores the full grid takes a few minutes.

    python scripts/dm_slack.py [--workers 3]
"""

import argparse
import concurrent.futures
import multiprocessing

from ombrel import _core

M, NC, BETA = 4, 10, 0.95
RECEIVER = (0.719, 0.01)
LOSS = 0.2  # dB/km
ALPHAS = (0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9)
LENGTHS = (0.0, 5.0, 10.0, 15.0, 20.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0)
NOISES = (0.01, 0.02, 0.03)


def point(task):
    """(function, xi, alpha, km, key, upper, steps taken) at one grid point."""
    name, xi, alpha, length = task
    eta = 10 ** (-LOSS * length / 10)
    if name == "dm_secure":
        out = _core.dm_secure(M, alpha, eta, xi, NC, beta=BETA)
    else:
        out = _core.dm_trusted(M, alpha, eta, xi, NC, *RECEIVER, beta=BETA)
    return name, xi, alpha, length, out[0], out[2], out[7]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--workers", type=int, default=3)
    args = parser.parse_args(argv)
    tasks = [(name, xi, alpha, length) for name in ("dm_secure", "dm_trusted")
             for xi in NOISES for alpha in ALPHAS for length in LENGTHS]
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=ctx) as pool:
        rows = []
        for row in pool.map(point, tasks):
            name, xi, alpha, length, key, upper, steps = row
            print(f"{name:10} xi={xi:<5g} alpha={alpha:<5g} km={length:<4g} key={key:.6e} "
                  f"upper={upper:.6e} slack={100 * (upper - key) / upper:6.2f} % "
                  f"steps={steps}", flush=True)
            rows.append(row)
    print("largest (upper - key) / upper:")
    for name in ("dm_secure", "dm_trusted"):
        for xi in NOISES:
            mine = [r for r in rows if r[0] == name and r[1] == xi]
            worst = max(mine, key=lambda r: (r[5] - r[4]) / r[5])
            print(f"  {name:10} xi = {xi:g}: {100 * (worst[5] - worst[4]) / worst[5]:.1f} % "
                  f"at alpha = {worst[2]:g}, {worst[3]:g} km")
    return rows


if __name__ == "__main__":
    main()
