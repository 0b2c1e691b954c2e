"""The oscillator models against a NumPy port and the pure-Python model of the same arithmetic.

Columns, per call and size (n = phases per vector, or oscillator channels):
  native    one call of lumivane_kernel, in microseconds;
  numpy x   how many times slower the NumPy port is (arrays for every vector and matrix step; the
            UPDE noise still comes from the sequential xorshift generator, one Python draw at a
            time; speed only, its bits may differ);
  python x  the same for the pure-Python model the tests compare against (tests/oscillator_model.py).
Calls: UPDE run(theta, 1000) (always 16 layers), SEC evaluate(theta, theta_prev) with N phases,
TCBO push_and_compute on a full window of 50, PGBO compute, controller step.
Goals: numpy x >= 10 and python x >= 50 at n = 16.
"""
import collections
import math
import sys

import numpy as np

import lumivane_kernel as lk
from timing import interleaved, reference

om = reference("oscillator_model")

SIZES = [16, 64, 256]
TWO_PI = om.TWO_PI
KNM = np.array(om.KNM)
OMEGA = np.array(om.LAYER_OMEGA)


def phases(n, shift=0.0):
    return [math.fmod(0.37 * k * k + 0.11 * k + shift, TWO_PI) for k in range(n)]


def wrap(x):
    r = np.fmod(x, TWO_PI)
    return np.where(r < 0.0, r + TWO_PI, r)


# ---- NumPy ports ---------------------------------------------------------------------------------

class NpUPDE:
    def __init__(self, dt=0.01, fp=0.1, na=0.05, seed=1):
        self.dt, self.fp, self.na, self.rng = dt, fp, na, om.XorShift64(seed)

    def run(self, theta, n_steps):
        th = np.array(theta, dtype=float)
        dth = np.zeros_like(th)
        t = 0.0
        s = math.sqrt(self.dt)
        for _ in range(n_steps):
            if th.shape != (16,):
                raise ValueError("theta length mismatch")
            if not np.isfinite(th).all():
                raise ValueError("input theta contains NaN or Inf")
            coupling = (KNM * np.sin(th[None, :] - th[:, None])).sum(axis=1)
            z = np.array([self.rng.normal() for _ in range(16)])
            dth = np.cos(th) * self.fp + (coupling + OMEGA)
            th = wrap((dth * self.dt + th) + z * (self.na * s))
            t += self.dt
        return {"theta": th.tolist(), "dtheta_dt": dth.tolist(), "t": t,
                "r_global": min(float(np.abs(np.exp(1j * th).mean())), 1.0), "step_count": n_steps}


class NpSEC:
    def __init__(self, lambda_omega=0.1, lambda_entropy=0.01):
        self.lo, self.le, self.prev_v = lambda_omega, lambda_entropy, None
        self.v_norm = max(2.0 * KNM.sum(), 1e-12)

    def evaluate(self, theta, theta_prev=None, dt=0.01):
        th = np.array(theta, dtype=float)
        if not np.isfinite(th).all():
            raise ValueError("theta contains NaN or Inf")
        prev = None if theta_prev is None else np.array(theta_prev, dtype=float)
        if prev is not None and not np.isfinite(prev).all():
            raise ValueError("theta_prev contains NaN or Inf")
        dt = max(dt, 1e-12)
        n = th.size
        m = min(n, 16)
        vc = float(((1.0 - np.cos(th[:m, None] - th[None, :m])) * KNM[:m, :m]).sum())
        vf = 0.0
        if prev is not None:
            c = min(n, prev.size, 16)
            vf = self.lo * float((((th[:c] - prev[:c]) / dt - OMEGA[:c]) ** 2).sum())
        ve = 0.0
        if n:
            bins = max(n, 16)
            phi = np.arange(bins) / bins * TWO_PI
            dens = np.exp(2.0 * np.cos(phi[:, None] - th[None, :])).sum(axis=1) / (TWO_PI * n * 2.279585307296026)
            p = dens / dens.sum()
            p = p[p > 1e-12]
            ve = max(math.log(bins) + float((p * np.log(p)).sum()), 0.0) * self.le
        v = (vc + vf) + ve
        if not math.isfinite(v):
            v = self.v_norm
        vn = min(max(v / self.v_norm, 0.0), 1.0)
        dv = 0.0 if self.prev_v is None else (v - self.prev_v) / dt
        self.prev_v = v
        r = min(float(np.abs(np.exp(1j * th).mean())), 1.0) if n else 0.0
        return {"v": v, "v_normalised": vn, "r_global": r, "dv_dt": dv, "coherence_score": 1.0 - vn,
                "v_coupling": vc, "v_frequency": vf, "v_entropy": ve}


class NpObserver:
    def __init__(self, n=16, tau_h1=0.72, beta=8.0, window_size=50):
        self.n, self.tau, self.beta, self.w = n, tau_h1, beta, window_size
        self.history = collections.deque(maxlen=window_size + 12)
        self.p_h1, self.is_conscious = 0.0, False

    def push_and_compute(self, theta, force=False):
        v = np.zeros(self.n)
        k = min(len(theta), self.n)
        v[:k] = theta[:k]
        self.history.append(v)
        needed = self.w + 2
        if len(self.history) < needed or self.n == 0 or self.w == 0:
            return self.p_h1
        x = np.array(list(self.history)[-needed:])
        cloud = np.stack([x[2:], x[1:-1], x[:-2]], axis=2).reshape(self.w, 3 * self.n)
        d = np.sqrt(((cloud - cloud.mean(axis=0)) ** 2).sum(axis=1))
        sigma = float(d.std())
        p = 0.85 * sigma + (-0.15 * sigma) if sigma > 1e-12 else 0.0
        h1 = p if p > 0.05 else 0.0
        self.p_h1 = float(1.0 / (np.exp(np.clip(-self.beta * h1, -500.0, 500.0)) + 1.0))
        self.is_conscious = self.p_h1 > self.tau
        return self.p_h1


class NpPGBO:
    def __init__(self, n=16, alpha=0.5, kappa=0.3, u_cap=10.0, traceless=False):
        self.n, self.alpha, self.kappa, self.u_cap, self.traceless = n, alpha, kappa, u_cap, traceless
        self.a = np.zeros(n)
        self.prev = None

    def compute(self, theta, dt):
        th = np.array(theta, dtype=float)
        u = np.zeros(self.n)
        if self.prev is not None:
            m = min(th.size, self.n, self.prev.size)
            diff = th[:m] - self.prev[:m]
            u[:m] = (np.fmod(np.fmod(diff + math.pi, TWO_PI) + TWO_PI, TWO_PI) - math.pi) / max(dt, 1e-12)
        self.prev = th
        u -= self.a * self.alpha
        norm = float(np.sqrt(u @ u))
        if norm > 1e-12:
            f = 1.0 / (norm / self.u_cap + 1.0)
            u *= f
            u_norm = norm * f
        else:
            u_norm = norm
        h = (u * self.kappa)[:, None] * u[None, :]
        tr = float(np.trace(h))
        if self.traceless:
            h[np.diag_indices(self.n)] -= tr / self.n
            tr = 0.0
        return {"u_mu": u.tolist(), "h_munu": h.ravel().tolist(), "u_norm": u_norm, "h_trace": tr,
                "h_frob": float(np.sqrt((h * h).sum()))}


class NpController:
    def __init__(self, tau_h1=0.72, kp=0.8, ki=0.2, kappa_max=5.0):
        self.tau, self.kp, self.ki, self.kappa_max = tau_h1, kp, ki, kappa_max
        self.integral = 0.0
        self.history = collections.deque(maxlen=100)

    def step(self, p_h1, current_kappa, dt):
        e = np.maximum(self.tau - p_h1, 0.0)
        self.integral = np.clip(dt * e + self.integral, -5.0, 5.0)
        self.history.append(p_h1)
        return float(np.clip(current_kappa + (self.ki * self.integral + self.kp * e), 0.0, self.kappa_max))


# ---- the calls -----------------------------------------------------------------------------------

def upde_calls(n):
    theta = phases(16)
    return [lambda s=lk.RustUPDEStepper(): s.run(theta, 1000),
            lambda s=NpUPDE(): s.run(theta, 1000),
            lambda r=om.XorShift64(1): om.upde_run(r, theta, 1000, 0.01, 0.1, 0.05)]


def sec_calls(n):
    theta, prev = phases(n, 0.01), phases(n)
    return [lambda f=lk.RustSECFunctional(): f.evaluate(theta, prev),
            lambda f=NpSEC(): f.evaluate(theta, prev),
            lambda f=om.SEC(): f.evaluate(theta, prev)]


def observer_calls(n):
    vectors = [phases(n, 0.1 * t) for t in range(64)]

    def full(o):
        for v in vectors:
            o.push_and_compute(v, False)
        return o

    def call(o):
        it = iter(())

        def one():
            nonlocal it
            v = next(it, None)
            if v is None:
                it = iter(vectors)
                v = next(it)
            return o.push_and_compute(v, False)
        return one

    return [call(full(lk.RustTCBOObserver(n=n))), call(full(NpObserver(n=n))), call(full(om.TCBOObserver(n=n)))]


def pgbo_calls(n):
    a, b = phases(n), phases(n, 0.05)

    def call(e):
        flip = [a, b]

        def one():
            flip.reverse()
            return e.compute(flip[0], 0.01)
        return one

    return [call(lk.RustPGBOEngine(n=n)), call(NpPGBO(n=n)), call(om.PGBOEngine(n=n))]


def controller_calls(n):
    return [lambda c=lk.RustTCBOController(): c.step(0.5, 1.0, 0.01),
            lambda c=NpController(): c.step(0.5, 1.0, 0.01),
            lambda c=om.TCBOController(): c.step(0.5, 1.0, 0.01)]


CASES = [
    ("RustUPDEStepper.run(theta, 1000)", upde_calls, [16]),
    ("RustSECFunctional.evaluate", sec_calls, SIZES),
    ("RustTCBOObserver.push_and_compute (w=50)", observer_calls, SIZES + [1024, 4096]),
    ("RustPGBOEngine.compute", pgbo_calls, SIZES),
    ("RustTCBOController.step", controller_calls, [16]),
]


def main():
    quick = "--quick" in sys.argv
    print(f"{'call':42s} {'n':>5s} {'native us':>11s} {'numpy x':>9s} {'python x':>9s}")
    for name, make, sizes in CASES:
        for n in sizes:
            fns = make(n)
            budget = 0.3 if quick else 1.0
            native, numpy_t, python_t = interleaved(fns, budget=budget)
            print(f"{name:42s} {n:5d} {native * 1e6:11.2f} {numpy_t / native:9.1f} {python_t / native:9.1f}")


if __name__ == "__main__":
    main()
