"""A parameter sweep run three ways, with the same bytes each time: serially, on a
concurrent.futures process pool, and on Dask's distributed scheduler.

Each grid point simulates a continuous-variable link (run_symbols: Gaussian modulation, laser
phase noise, pilot-tone signal processing) at one fibre length and one excess noise and estimates
the transmittance and excess noise from the simulated symbols as a receiver would. Every
simulated symbol enters that estimate, so the finite-size key rate (cv_finite, after
A. Leverrier, F. Grosshans and P. Grangier, Phys. Rev. A 81, 062343 (2010); heterodyne
detection, trusted receiver, collective attacks) takes them as the disclosed half
(pe_fraction 0.5) of a block of twice as many, 2^21 symbols (2^17 with --small), whose other half
would carry the key: its confidence interval is that of the estimate actually made. At this size
little key is left. The left panel shows the finite-size key at the estimate, which ends at 20 km
(at 0 km with --small); the right panel shows the asymptotic rate (cv_rate) at the same estimate,
the rate an unlimited block with these parameters would give, which no run of this size
certifies.

Every point carries bars: its rate with the estimate moved two standard errors towards less and
towards more key. They are the standard errors the finite-size bound assumes (cv_bounds, which
goes 6.5 of them towards less key at eps_pe = 1e-10); this estimator uses both quadratures of
every symbol, and its actual spread is about 1/sqrt(2) of them. A thin line of the same colour
gives each rate at the simulated channel's true T and xi, what the points estimate: it falls with
length and with noise, and every bar holds it. The points scatter about it and cross where the
error of the excess noise (one standard error: 0.005 SNU at 0 km, 0.03 at 40 km, 0.08 at 60 km)
exceeds the steps of the noise grid, the statistical error of estimating it from 2^20 symbols
(2^16 with --small), not a fault of the sweep; no point shows more key than a point at less noise
beyond their bars. Points without key at the estimate are crosses on the bottom edge of the plot,
and a bar that reaches that edge leaves no key at its worse end.

Every random draw comes from a counter-based Threefry stream keyed by the point's seed, so a
point's result depends only on its arguments: not on the process, the machine or the number of
threads that ran it. The sweep below checks that by hashing the result array of each run.

Dask runs here on a LocalCluster of worker processes; pointed at a scheduler address
(Client("tcp://host:8786")), the same code spreads the grid over a cluster.

    python examples/sweep.py [--small] [--out DIR] [--workers 2]
"""

import concurrent.futures
import hashlib
import math
import multiprocessing
import time

import numpy as np

from common import arguments, plt, positive, save, table
from ombrel import _core

ALPHA = 0.2                   # dB/km
LINK = dict(va=4.0, eta=0.6, vel=0.05, lw_alice=1e3, lw_lo=1e3, cfo=2e7, symbol_rate=1e9,
            pilot_db=20.0, pilot_frac=0.25, block=256, keep_frames=False)
RATE = dict(beta=0.95, hom=False, trusted=True, pe_fraction=0.5, eps_pe=1e-10,
            eps_smooth=1e-10, eps_pa=1e-10)
BARS = 2.0                    # the error bars: the estimate moved by this many standard errors
SEED = 2024


def interval(t, xi, m, z):
    """((t, xi) worse, (t, xi) better): the channel at the estimate (t, xi) moved by z standard
    errors of an estimate from m disclosed symbols, towards less key and towards more. The
    standard errors are those of cv_bounds, whose worse end at z = z_pe(eps_pe) is the channel
    cv_finite takes its Holevo bound at: sqrt(sigma2 / (va m)) for the amplitude transmittance
    and sigma2 sqrt(2 / m) for the output variance sigma2 = t xi + chi_det + 1. The worse end is
    None where the transmittance's interval reaches 0."""
    va, eta, vel = LINK["va"], LINK["eta"], LINK["vel"]
    chi_det = (2 - eta + 2 * vel) / eta  # heterodyne, referred to the channel output
    sigma2 = t * xi + chi_det + 1
    d_amp, d_var = z * (sigma2 / (va * m)) ** 0.5, sigma2 * z * (2 / m) ** 0.5
    lo, hi = t ** 0.5 - d_amp, t ** 0.5 + d_amp
    worse = (lo * lo, max((sigma2 + d_var - 1 - chi_det) / (lo * lo), 0.0)) if lo > 0 else None
    better = (min(hi * hi, 1.0), max((sigma2 - d_var - 1 - chi_det) / (hi * hi), 0.0))
    return worse, better


def finite(t, xi, m):
    """Finite-size key in bits per symbol when the estimate (t, xi) comes from m disclosed
    symbols: a block of m / pe_fraction symbols, of which the rest carry the key."""
    return _core.cv_finite(LINK["va"], t, xi, LINK["eta"], LINK["vel"],
                           n_total=m / RATE["pe_fraction"], **RATE)[2]


def asymptotic(t, xi):
    """Asymptotic key in bits per symbol at (t, xi), clamped at 0: no finite-size correction."""
    key = _core.cv_rate(LINK["va"], t, xi, LINK["eta"], LINK["vel"], RATE["beta"],
                        RATE["hom"], RATE["trusted"])[2]
    return max(key, 0.0)


def point(task):
    """(t_hat, xi_hat, then the finite-size key and the asymptotic key, each at the estimate,
    at the worse end and at the better end of its BARS interval, then the same two rates at the
    simulated channel's true T and xi); a pure function."""
    length, xi, seed, n = task
    t = 10 ** (-ALPHA * length / 10)
    out = _core.run_symbols(n, seed, LINK["va"], t, xi, **{k: v for k, v in LINK.items()
                                                           if k != "va"})
    # Every simulated symbol enters the estimate, so all of them are the disclosed share.
    m = float(out.n_used)
    est = (min(out.t_chan, 1.0), max(out.xi_hat, 0.0))
    worse, better = interval(*est, m, BARS)
    keys = []
    for rate in (lambda p: finite(*p, m), lambda p: asymptotic(*p)):
        keys += [rate(est), rate(worse) if worse else 0.0, rate(better)]
    return (out.t_chan, out.xi_hat, *keys, finite(t, xi, m), asymptotic(t, xi))


def grid(small):
    lengths = (0.0, 20.0, 40.0) if small else tuple(np.arange(0.0, 61.0, 10.0))
    noises = (0.01, 0.03) if small else (0.005, 0.01, 0.02, 0.03, 0.05)
    n = 1 << (16 if small else 20)
    tasks = [(float(L), float(x), SEED + 1000 * i + j, n)
             for i, L in enumerate(lengths) for j, x in enumerate(noises)]
    return lengths, noises, tasks


def power(v):
    """v as a power of two for a title where it is one, else as a number."""
    k = math.frexp(v)[1] - 1
    return f"$2^{{{k}}}$" if v == 2.0 ** k else f"{v:g}"


def draw(ax, lengths, noises, curves, true, bottom):
    """One panel on a log axis from bottom up: per noise, the rate at the estimate with its
    bars (curves[i, j] = (at the estimate, worse end, better end)) and, as a thin line of the
    same colour, the rate at the true channel (true[i, j]); a log axis has no place for 0, so
    points without key go on its bottom edge as crosses and bars that reach 0 end there. Each
    noise sits a little to the side so that the bars at one length stay apart."""
    shift = 0.012 * (lengths[-1] - lengths[0])
    for j, x in enumerate(noises):
        at = np.asarray(lengths) + (j - (len(noises) - 1) / 2) * shift
        key, lo, hi = (np.maximum(curves[:, j, k], bottom) for k in range(3))
        line, = ax.semilogy(at, positive(curves[:, j, 0]), "o-", ms=4,
                            label=f"$\\xi$ = {x:g} SNU")
        ax.semilogy(at, positive(true[:, j]), "-", lw=0.8, color=line.get_color())
        ax.errorbar(at, key, yerr=[key - lo, hi - key], fmt="none", capsize=2, lw=1,
                    color=line.get_color())
        none = at[~(curves[:, j, 0] > 0)]
        ax.plot(none, [0.0] * len(none), "x", ms=8, mew=2, color=line.get_color(),
                transform=ax.get_xaxis_transform(), clip_on=False)
    ax.plot([], [], "k-", lw=0.8, label="at the true T and $\\xi$")
    if not np.all(curves[:, :, 0] > 0):
        ax.plot([], [], "kx", ms=8, mew=2, label="no key at the estimate")
    ax.grid(True, which="both", alpha=0.3)


def serial(tasks):
    return [point(t) for t in tasks]


def process_pool(tasks, workers):
    # spawn, not fork: a child forked after the parent's worker pool started runs ombrel's loops
    # on one thread (same results, less speed); a spawned child starts a pool of its own.
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=ctx) as pool:
        return list(pool.map(point, tasks))


def dask_cluster(tasks, workers):
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        return client.gather(client.map(point, tasks, pure=True))


def digest(results):
    return hashlib.sha256(np.asarray(results, dtype=np.float64).tobytes()).hexdigest()[:16]


def main(argv=None):
    args = arguments(__doc__, argv, lambda p: p.add_argument(
        "--workers", type=int, default=2, help="processes of the pool and of the cluster"))
    workers = args.workers
    lengths, noises, tasks = grid(args.small)

    runs = {}
    for name, run in [("serial", lambda: serial(tasks)),
                      ("process pool", lambda: process_pool(tasks, workers)),
                      ("dask LocalCluster", lambda: dask_cluster(tasks, workers))]:
        start = time.perf_counter()
        runs[name] = run()
        print(f"{name:>18}: {len(tasks)} points in {time.perf_counter() - start:6.1f} s, "
              f"sha256 {digest(runs[name])}", flush=True)
    same = len({digest(r) for r in runs.values()}) == 1
    print(f"same bytes every way: {same}")

    results = np.asarray(runs["serial"])
    n = tasks[0][3]
    table(f"simulated link, {n} symbols per point; each key at the estimate, at the worse and at "
          f"the better end of {BARS:g} standard errors",
          ["km", "xi", "t_hat", "xi_hat", "finite", "worse", "better", "asymptotic", "worse",
           "better", "finite true", "asympt. true"],
          [(t[0], t[1], *map(float, r)) for t, r in zip(tasks, results)])
    curves = results[:, 2:8].reshape(len(lengths), len(noises), 2, 3)
    true = results[:, 8:].reshape(len(lengths), len(noises), 2)
    # At the estimate, at the worse end and at the true channel: the axis shows every one > 0.
    ends = np.concatenate([curves[..., :2].ravel(), true.ravel()])
    bottom, top = 0.3 * ends[ends > 0].min(), 2 * max(curves.max(), true.max())
    fig, axes = plt.subplots(1, 2, figsize=(11.5, 5.0), sharey=True)
    reach = [L for L, k in zip(lengths, curves[:, :, 0, 0]) if np.any(k > 0)]
    ends = "" if not reach or reach[-1] == lengths[-1] else \
        f":\nnone beyond {reach[-1]:g} km at this size"
    for ax, c, tr, title in [
            (axes[0], curves[:, :, 0], true[:, :, 0], "finite-size key from these symbols" + ends),
            (axes[1], curves[:, :, 1], true[:, :, 1],
             "asymptotic rate at the estimate:\nno finite-size correction")]:
        draw(ax, lengths, noises, c, tr, bottom)
        ax.set(title=title, xlabel="fibre length (km)", ylim=(bottom, top))
    axes[0].set(ylabel="key rate (bits per symbol)")
    axes[0].legend(fontsize=8, loc="upper right")
    share = RATE["pe_fraction"]
    fig.suptitle(f"simulated links, {power(n)} symbols per point, all disclosed to estimate T and "
                 f"$\\xi$: the finite-size key takes them as the share {share:g} of a block of "
                 f"{power(n / share)}\nheterodyne, trusted receiver ($\\eta$ = {LINK['eta']:g}, "
                 f"$v_{{el}}$ = {LINK['vel']:g} SNU), {ALPHA:g} dB/km fibre, "
                 f"$V_A$ = {LINK['va']:g} SNU, $\\beta$ = {RATE['beta']}\nbars: the rate with the "
                 f"estimate moved {BARS:g} standard errors towards less and towards more key; "
                 f"thin lines: the rate at the simulated channel's true T and $\\xi$", fontsize=11)
    fig.subplots_adjust(top=0.76, wspace=0.06)
    save(fig, args, "sweep")
    return dict(same=same, digests={k: digest(v) for k, v in runs.items()}, results=results)


if __name__ == "__main__":
    main()
