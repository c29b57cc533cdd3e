"""Discrete modulation: the certified (numerical) asymptotic key rate of QPSK against distance.

The untrusted-detector QPSK key rate against fibre length of J. Lin, T. Upadhyaya and
N. Lutkenhaus, Phys. Rev. X 9, 041064 (2019) (dm_secure: heterodyne detection, reverse
reconciliation, no postselection), and the trusted-detector rate of J. Lin and N. Lutkenhaus,
Phys. Rev. Applied 14, 064030 (2020) (dm_trusted, detector efficiency 0.719 and electronic noise
0.01 SNU, the receiver of that paper). Excess noise 0.01 SNU at the channel input, beta = 0.95,
0.2 dB/km, a fixed amplitude alpha^2 = 0.5625 (near the optimum these papers report for QPSK at
this noise) and a photon-number cutoff nc = 10 (6 with --small). Beside them: the Devetak-Winter
value at the honest state (the entangling-cloner attack reproduces the observations, so no
certified key can exceed it) and, for reference, the analytic QPSK bound of examples/dm_rates.py
(Denys, Brown and Leverrier, Quantum 5, 540 (2021)), optimised over the amplitude; both it and
the certified rate are lower bounds on the key.

Conventions: dm_secure's eta is channel and receiver together; the untrusted curve assumes an
ideal receiver (efficiency 1, no electronic noise), so its eta is the channel alone. dm_trusted's
eta is the channel alone and the real receiver's eta_d and v_el enter the measurement: its loss
and noise cost key, which is why the trusted curve lies below the untrusted one. Left untrusted,
the same receiver would cost more (tests/test_examples.py checks both). Rates are in bits per
pulse.

The proved key sits below `upper`, the objective where the Frank-Wolfe descent stopped (less
the same error-correction cost). In a full run at this noise the gap stays under 3 % of upper
at every length (the script prints the largest), so the curves are smooth. At larger excess
noise the descent can end after a few steps, when even its shortest line-search step (about
0.0016) raises the objective, and leave the key well under upper (at xi = 0.03, up to 31 % for
dm_secure and 33 % for dm_trusted on the grid of scripts/dm_slack.py) however many `steps` it is
allowed; the key is still a proved bound, only looser.

No value was read off the papers' figures for this script (their text was not at hand): the
checks in tests/test_examples.py are physical relations, not the papers' numbers.

    python examples/dm_certified.py [--small] [--out DIR]
"""

import numpy as np

from common import arguments, optimum, plt, positive, save, table
from ombrel import _core

M, XI, BETA = 4, 0.01, 0.95
ALPHA = 0.75            # alpha^2 = 0.5625
RECEIVER = (0.719, 0.01)  # eta_d, v_el of Phys. Rev. Applied 14, 064030 (2020)
LOSS = 0.2              # dB/km


def transmittance(length):
    return 10 ** (-LOSS * length / 10)


def honest_value(length, nc):
    """Devetak-Winter rate of the honest (entangling-cloner) state: f at that state minus the
    error-correction cost. An attack that exists, so an upper value for any certified key."""
    t = transmittance(length)
    f = _core.dm_relent(M, nc, *_core.dm_honest(M, ALPHA, t, XI, nc))[0]
    p_pass, delta_ec = _core.dm_cost(M, ALPHA, t, XI, nc, beta=BETA)[:2]
    return f - p_pass * delta_ec


def rows(lengths, nc, steps):
    """(km, secure key, its upper, honest value, trusted key, analytic QPSK, the amplitude that
    gives the analytic rate) per length."""
    from dm_rates import AMPLITUDES, psk
    out = []
    for length in lengths:
        t = transmittance(length)
        secure = _core.dm_secure(M, ALPHA, t, XI, nc, beta=BETA, steps=steps)
        trusted = _core.dm_trusted(M, ALPHA, t, XI, nc, *RECEIVER, beta=BETA, steps=steps)
        analytic = optimum(lambda a: psk(length, M, a), AMPLITUDES)
        out.append((float(length), secure[0], secure[2], honest_value(length, nc), trusted[0],
                    *analytic))
    return out


def main(argv=None):
    args = arguments(__doc__, argv)
    if args.small:
        lengths, nc, steps = (20, 50), 6, 4
    else:
        lengths, nc, steps = range(0, 101, 10), 10, 15
    data = rows(lengths, nc, steps)
    table(f"QPSK key rate in bits per pulse (xi = {XI}, alpha^2 = {ALPHA ** 2}, nc = {nc})",
          ["km", "untrusted", "upper", "honest DW", "trusted", "analytic", "its alpha"], data)
    d = np.array(data)
    gap = (d[:, 2] - d[:, 1]) / d[:, 2]
    print(f"    untrusted: upper - key is at most {100 * gap.max():.1f} % of upper "
          f"(at {d[np.argmax(gap), 0]:g} km)")

    fig, ax = plt.subplots(figsize=(6.4, 4.6))
    ax.semilogy(d[:, 0], positive(d[:, 3]), "k:", label="honest state, Devetak-Winter")
    ax.semilogy(d[:, 0], positive(d[:, 1]), "o-", lw=2,
                label="certified, untrusted detector (ideal receiver)")
    ax.semilogy(d[:, 0], positive(d[:, 4]), "s-", lw=2,
                label=f"certified, trusted detector ($\\eta_d$ = {RECEIVER[0]}, "
                      f"$\\nu_{{el}}$ = {RECEIVER[1]})")
    ax.semilogy(d[:, 0], positive(d[:, 5]), "--", label="analytic bound (Denys et al. 2021)")
    ax.set(xlabel="fibre length (km)", ylabel="key rate (bits per pulse)",
           title=f"QPSK, heterodyne, RR: $\\xi$ = {XI} SNU, $\\beta$ = {BETA}, "
                 f"$\\alpha^2$ = {ALPHA ** 2}")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    save(fig, args, "dm_certified")
    return data


if __name__ == "__main__":
    main()
