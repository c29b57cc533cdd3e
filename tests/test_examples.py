"""The example scripts of examples/ at their small sizes: each runs, writes its PNG and
reproduces the numbers of the paper it names, within what a reader of the figure would accept."""

import importlib
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import brentq

from ombrel import _core

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
PNG = b"\x89PNG\r\n\x1a\n"


def example(name):
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    return importlib.import_module(name)


def run(name, tmp_path):
    """Runs examples/<name>.py's main at its small size; returns what it plotted."""
    data = example(name).main(["--small", "--out", str(tmp_path)])
    png = tmp_path / f"{name}.png"
    assert png.read_bytes()[:8] == PNG and png.stat().st_size > 10_000
    return data


def h2(x):
    return 0.0 if x <= 0 or x >= 1 else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


def assert_interior(optima, grid):
    """Every optimum an example plots (a NaN marks a point without key, not plotted) lies
    strictly inside the grid it was searched on: at an end, the grid would cut it off."""
    optima = np.asarray(optima, dtype=float)
    plotted = optima[np.isfinite(optima)]
    assert plotted.size > 0
    edge = plotted[(plotted <= grid[0]) | (plotted >= grid[-1])]
    assert edge.size == 0, f"optima at the grid's ends {grid[0]:g}, {grid[-1]:g}: {edge}"


# ---- decoy BB84, MDI and mode pairing against distance ------------------------------------------
def test_rate_distance(tmp_path):
    out = run("rate_distance", tmp_path)
    # Ma, Qi, Zhao and Lo, Phys. Rev. A 72, 012326 (2005), GYS parameters: the infinite-decoy
    # key ends at 142 km, the optimal signal is about 0.48; a reader of the plot sees +-2 km.
    assert abs(out["reach"] - 142) <= 2
    assert abs(out["mu"] - 0.48) <= 0.03
    a = np.array(out["a"])
    # One vacuum and one weak decoy come within 15 % of infinitely many up to 120 km.
    assert np.all(a[:, 2] <= a[:, 1])
    assert np.all(a[a[:, 0] <= 120, 2] > 0.85 * a[a[:, 0] <= 120, 1])

    b = {int(row[0]): row[1:] for row in out["b"]}
    for length, (bb84, mdi, mp, plob) in b.items():
        if length > 0:  # no repeaterless scheme beats the PLOB bound
            assert bb84 < plob and mdi < plob
    # The signal intensity of every plotted point is optimised inside the grid MUS.
    rd = example("rate_distance")
    for mus in (out["mu_a"], out["mu_b"]):
        assert_interior(np.array(mus)[:, 1:], rd.MUS)
    # Mode pairing scales as sqrt(eta) and beats the bound at long distance (Zeng et al. 2022).
    assert any(mp > plob for length, (_, _, mp, plob) in b.items() if length >= 300)
    # 100 km of fibre at 0.2 dB/km is 20 dB: BB84 and MDI lose two decades, mode pairing one.
    decades = {k: math.log10(b[100][k] / b[200][k]) for k in range(3)}
    assert decades[0] == pytest.approx(2.0, abs=0.05)
    assert decades[1] == pytest.approx(2.0, abs=0.05)
    assert decades[2] == pytest.approx(1.0, abs=0.1)


def test_bb84_rate_is_the_gllp_formula():
    # The infinite-decoy rate of Lo, Ma and Chen, Phys. Rev. Lett. 94, 230504 (2005), with the
    # yields of Ma et al. (2005), Y_n = Y0 + 1 - (1 - eta)^n; the module adds background and
    # signal clicks as independent events (Y0 + p - Y0 p), which differs by O(Y0 eta): 1e-5.
    rd = example("rate_distance")
    alpha, eta_d, y0, e_d, f = (rd.GYS[k] for k in ("alpha", "eta_d", "y0", "e_d", "f_ec"))
    for length, mu in [(0.0, 0.48), (50.0, 0.48), (120.0, 0.3)]:
        eta = eta_d * 10 ** (-alpha * length / 10)
        q_mu = y0 + 1 - math.exp(-eta * mu)
        e_mu = (0.5 * y0 + e_d * (1 - math.exp(-eta * mu))) / q_mu
        y1 = y0 + eta
        e1 = (0.5 * y0 + e_d * eta) / y1
        q1 = mu * math.exp(-mu) * y1
        want = 0.5 * (q1 * (1 - h2(e1)) - q_mu * f * h2(e_mu))
        assert rd.bb84(length, mu, **rd.GYS) == pytest.approx(want, rel=1e-4)


# ---- Gaussian modulation -------------------------------------------------------------------------
def lodewyck(va, t, xi, eta, vel, beta):
    """Homodyne reverse-reconciliation key rate against collective attacks with a trusted
    receiver, Lodewyck et al., Phys. Rev. A 76, 042305 (2007), in NumPy."""
    def g(x):
        return (x + 1) * math.log2(x + 1) - x * math.log2(x) if x > 0 else 0.0
    v = va + 1
    chi_line = 1 / t - 1 + xi
    chi_hom = (1 - eta) / eta + vel / eta
    chi_tot = chi_line + chi_hom / t
    i_ab = 0.5 * math.log2((v + chi_tot) / (1 + chi_tot))
    a = v * v * (1 - 2 * t) + 2 * t + t * t * (v + chi_line) ** 2
    b = t * t * (v * chi_line + 1) ** 2
    c = (v * math.sqrt(b) + t * (v + chi_line) + a * chi_hom) / (t * (v + chi_tot))
    d = math.sqrt(b) * (v + math.sqrt(b) * chi_hom) / (t * (v + chi_tot))
    nu = [math.sqrt((s + sign * math.sqrt(s * s - 4 * p)) / 2)
          for s, p in ((a, b), (c, d)) for sign in (1, -1)]
    chi = g((nu[0] - 1) / 2) + g((nu[1] - 1) / 2) - g((nu[2] - 1) / 2) - g((nu[3] - 1) / 2)
    return beta * i_ab - chi


def test_cv_rates(tmp_path):
    cv = example("cv_rates")
    out = run("cv_rates", tmp_path)
    rows = np.array(out["rates"])
    # Every plotted V_A is an interior optimum; 0 km asks for the largest (about 1200 SNU).
    assert_interior(np.array(out["va"])[:, 1:], cv.VAS)
    link = {k: cv.LINK[k] for k in ("xi", "eta", "vel", "beta")}
    for length in (0.0, 40.0, 100.0):
        for va in (2.0, 8.0):
            assert cv.asymptotic(length, va) == pytest.approx(
                lodewyck(va, cv.transmittance(length), **link), rel=1e-9, abs=1e-12)
    asym, finite = rows[:, 1], rows[:, 2:]
    # Larger blocks give more key, and never more than the disclosed-share-scaled asymptote.
    assert np.all(np.diff(finite, axis=1) >= 0)
    assert np.all(finite <= (1 - cv.FINITE["pe_fraction"]) * asym[:, None] + 1e-15)
    assert np.all(np.diff(asym) < 0)


def test_dm_rates(tmp_path):
    dm = example("dm_rates")
    out = run("dm_rates", tmp_path)
    rows, optima = np.array(out["rates"]), np.array(out["optima"])
    assert_interior(optima[:, 1:4], dm.AMPLITUDES[::3])
    assert_interior(optima[:, 4], dm.VAS)
    qpsk, psk8, psk16, gauss = rows[:, 1], rows[:, 2], rows[:, 3], rows[:, 4]
    # Denys, Brown and Leverrier (2021): more phases approach Gaussian modulation from below.
    assert np.all(qpsk <= psk8 + 1e-15) and np.all(psk8 <= psk16 + 1e-12)
    assert np.all(psk16 <= gauss)
    assert qpsk[0] > 0 and gauss[-1] > 0
    # The axis runs until the Gaussian rate, which falls with the transmittance (a decade per
    # 50 km), is far below its start: the plot shows how far it reaches beyond the m-PSK rates.
    assert rows[-1, 0] >= 200 and gauss[-1] < 1e-3 * gauss[0]


def test_dm_certified(tmp_path):
    dc = example("dm_certified")
    rows = np.array(run("dm_certified", tmp_path))
    km, key, upper, honest, trusted = rows[:, 0], rows[:, 1], rows[:, 2], rows[:, 3], rows[:, 4]
    assert_interior(rows[:, 6], example("dm_rates").AMPLITUDES)  # the analytic curve's amplitude
    assert np.all((km >= 20) & (km <= 50))
    # Lin, Upadhyaya and Lutkenhaus (2019): QPSK keeps a key at 20-50 km with xi = 0.01.
    assert np.all(key > 0) and np.all(trusted > 0)
    # The proved key sits below the step-1 value and below the Devetak-Winter rate of the
    # entangling-cloner attack, which reproduces the observations (an attack that exists).
    assert np.all(key <= upper + 1e-6)
    assert np.all(key <= honest)
    # Loss only helps Eve: the key falls with distance.
    assert np.all(np.diff(key) < 0) and np.all(np.diff(trusted) < 0)
    for length, k, t in zip(km, key, trusted):
        # Lin and Lutkenhaus (2020): a trusted lossy, noisy receiver costs key against an ideal
        # one on the same channel, and recovers key against the same hardware left untrusted
        # (its loss in eta, its noise referred to the channel input as 2 v_el / (eta_d T)).
        assert t <= k * 1.02 + 1e-4
        eta_d, v_el = dc.RECEIVER
        tr = dc.transmittance(length)
        untrusted = _core.dm_secure(dc.M, dc.ALPHA, tr * eta_d, dc.XI + 2 * v_el / (eta_d * tr),
                                    6, beta=dc.BETA, steps=4)[0]
        assert untrusted < t


# ---- round-robin DPS -----------------------------------------------------------------------------
def test_rrdps_tolerance(tmp_path):
    rows = np.array(run("rrdps_tolerance", tmp_path), dtype=float)
    for length, *tol in rows:
        for nu, plain, collective in zip((1, 2, 3), tol[:3], tol[3:]):
            leak = h2(min(nu / (length - 1), 0.5))
            # Sasaki, Yamamoto and Koashi (2014): key while h2(e) < 1 - h2(nu/(L - 1)).
            want = 0.0 if leak >= 1 else brentq(lambda e: h2(e) - (1 - leak), 1e-15, 0.5)
            assert plain == pytest.approx(want, abs=1e-9)
            assert plain <= collective < 0.5
    assert np.all(np.diff(rows[:, 1:], axis=0) >= 0)  # longer packets tolerate more


# ---- cat state through loss ----------------------------------------------------------------------
def lossy_cat_wigner(eta, x, p, beta):
    """W(x, p) of the even cat |beta> + |-beta> (beta real) after loss eta, hbar = 1: two
    Gaussians at +-a, a = sqrt(2 eta) beta, and fringes damped by exp(-2 (1 - eta) beta^2)
    (Walls and Milburn 1985)."""
    a = math.sqrt(2 * eta) * beta
    norm = 1 / (2 * math.pi * (1 + math.exp(-2 * beta * beta)))
    damping = math.exp(-2 * (1 - eta) * beta * beta)
    fringe = 2 * damping * np.exp(-x * x - p * p) * np.cos(2 * a * p)
    return norm * (np.exp(-(x - a) ** 2 - p * p) + np.exp(-(x + a) ** 2 - p * p) + fringe)


def test_cat_wigner(tmp_path):
    cat = example("cat_wigner")
    rows = run("cat_wigner", tmp_path)
    # Walls and Milburn (1985): the parity, pi W(0, 0), decays in closed form with the loss.
    for eta, parity, theory, *_ in rows:
        assert parity == pytest.approx(theory, abs=1e-10)
    # The negativity against the closed form summed on a five times finer grid (its own
    # error, from the kinks of |W|, is below 3e-5); the example's step 0.05 with --small errs
    # by at most 1.4e-3 there, from the same kinks.
    h = 0.01
    x = np.arange(-cat.WINDOW, cat.WINDOW + h / 2, h)
    xx, pp = np.meshgrid(x, x)
    for eta, _, _, w_min, negativity, missed in rows:
        w = lossy_cat_wigner(eta, xx, pp, cat.BETA)
        want = float(np.abs(w).sum()) * h * h - 1
        assert negativity == pytest.approx(want, abs=2e-3)
        assert abs(missed) < 1e-8  # the window holds W's integral
        assert w_min == pytest.approx(w.min(), abs=5e-3)
    # At eta = 1/2, W >= 0 exactly (its minimum, 0, lies on the p axis): the true negativity
    # is 0, and the grid's value is minus the integral the grid misses, up to rounding.
    eta, _, _, w_min, negativity, missed = rows[-1]
    assert eta == 0.5 and w_min >= 0
    assert abs(negativity + missed) < 1e-12 and abs(negativity) < 1e-10
    # The Wigner grid's value at the origin is the parity over pi as well.
    for eta, state in zip(cat.ETAS, cat.states()):
        w = state.wigner([-0.5, 0.0, 0.5], [-0.5, 0.0, 0.5])
        assert w[4] == pytest.approx(cat.parity_theory(eta) / math.pi, abs=1e-10)


# ---- the sweep, three ways -----------------------------------------------------------------------
def test_sweep_gives_the_same_bytes_serially_on_a_pool_and_on_dask(tmp_path):
    pytest.importorskip("distributed")
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "sweep.py"), "--small", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    digests = {line.split("sha256")[1].strip() for line in lines if "sha256" in line}
    assert len([line for line in lines if "sha256" in line]) == 3 and len(digests) == 1
    assert "same bytes every way: True" in lines
    assert (tmp_path / "sweep.png").read_bytes()[:8] == PNG
    # The table prints the rates at the true channel that the thin lines show.
    header = next(line for line in lines if line.lstrip().startswith("km"))
    assert header.split()[-4:] == ["finite", "true", "asympt.", "true"]
    # The numbers the tests below check are the ones the script plotted.
    sw = example("sweep")
    assert digests == {sw.digest(sw.serial(sw.grid(True)[2]))}


def sweep_runs(small):
    """(sweep module, lengths, noises, tasks, results) of the sweep at one size, run serially."""
    sw = example("sweep")
    lengths, noises, tasks = sw.grid(small)
    return sw, lengths, noises, tasks, np.array(sw.serial(tasks))


def link_of(sw, task):
    length, xi, seed, n = task
    t = 10 ** (-sw.ALPHA * length / 10)
    out = _core.run_symbols(n, seed, sw.LINK["va"], t, xi,
                            **{k: v for k, v in sw.LINK.items() if k != "va"})
    return t, out


@pytest.mark.parametrize("small", [True, False])
def test_sweep_rate_rests_on_the_symbols_its_estimate_came_from(small):
    sw, lengths, noises, tasks, results = sweep_runs(small)
    z = _core.z_pe(sw.RATE["eps_pe"])
    link = (sw.LINK["va"], sw.LINK["eta"], sw.LINK["vel"])
    for task, row in zip(tasks[::3], results[::3]):
        t, out = link_of(sw, task)
        m = out.n_used  # every simulated symbol enters the estimate: all are disclosed
        est = (min(out.t_chan, 1.0), max(out.xi_hat, 0.0))
        rate = _core.cv_finite(link[0], *est, *link[1:], n_total=m / sw.RATE["pe_fraction"],
                               **sw.RATE)
        assert (row[0], row[2]) == (out.t_chan, rate[2])
        # The bars are the confidence interval the finite-size rate takes, at fewer standard
        # errors: at z_pe(eps_pe) the worse end is the channel of its Holevo bound.
        worse, better = sw.interval(*est, float(m), z)
        assert worse == pytest.approx(rate[3:5], rel=1e-12)
        assert better[0] >= est[0] and better[1] <= est[1]
        # The thin lines: the same two rates at the simulated channel, not at the estimate.
        true_finite = _core.cv_finite(link[0], t, task[1], *link[1:],
                                      n_total=m / sw.RATE["pe_fraction"], **sw.RATE)[2]
        true_asymptotic = _core.cv_rate(link[0], t, task[1], *link[1:], sw.RATE["beta"],
                                        sw.RATE["hom"], sw.RATE["trusted"])[2]
        assert (row[8], row[9]) == (true_finite, max(true_asymptotic, 0.0))
    # The stated standard errors do not understate the scatter of the estimates about the
    # simulated channel (a root mean square of at most one standard error).
    amp, noise = [], []
    for (length, xi, _, n), row in zip(tasks, results):
        assert n % sw.LINK["block"] == 0  # whole blocks: every symbol is used
        t = 10 ** (-sw.ALPHA * length / 10)
        worse, _ = sw.interval(t, xi, float(n), 1.0)
        amp.append((math.sqrt(row[0]) - math.sqrt(t)) / (math.sqrt(t) - math.sqrt(worse[0])))
        noise.append((row[1] - xi) / (worse[1] - xi))
    assert math.sqrt(np.mean(np.square(amp))) <= 1 and math.sqrt(np.mean(np.square(noise))) <= 1


@pytest.mark.parametrize("small", [True, False])
def test_sweep_shows_no_more_key_at_more_noise_beyond_its_bars(small):
    sw, lengths, noises, tasks, results = sweep_runs(small)
    # (length, noise, finite or asymptotic, (at the estimate, worse end, better end))
    curves = results[:, 2:8].reshape(len(lengths), len(noises), 2, 3)
    true = results[:, 8:].reshape(len(lengths), len(noises), 2)
    key, lo, hi = curves[..., 0], curves[..., 1], curves[..., 2]
    assert np.any(key[:, :, 0] > 0)  # some finite-size key to compare
    assert np.all((lo >= 0) & (lo <= key) & (key <= hi))
    # Every bar holds the rate at the true channel, which falls with noise and length.
    assert np.all((lo <= true) & (true <= hi))
    assert np.all(np.diff(true[:, :, 1], axis=0) < 0) and np.all(np.diff(true[:, :, 1], axis=1) < 0)
    # The asymptotic rate at the estimate is never below the finite-size one.
    assert np.all(key[:, :, 1] >= key[:, :, 0])
    for i, length in enumerate(lengths):
        for j, k in zip(*np.triu_indices(len(noises), 1)):  # noise j below noise k
            bad = lo[i, k] > hi[i, j]
            assert not np.any(bad), (length, noises[j], noises[k], key[i, j], key[i, k])
