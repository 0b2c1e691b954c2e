"""RustSSGFEngine and RustL16Controller against NumPy and against the plain-Python model.

Columns:
  native     microseconds per outer step of RustSSGFEngine.run (per step for the L16 controller);
  numpy x    how many times slower a NumPy outer step is (np.linalg.eigh for the spectrum, arrays
             for the micro cycle, costs and gradient; speed only, its bits differ);
  python x   the same for the plain-Python model the tests compare against (tests/ssgf_model.py).
The second table is the spectrum alone: the engine's Jacobi solver inside an outer step with no
micro cycle and no PGBO, against np.linalg.eigh of the same Laplacian, to show the size where
LAPACK overtakes the hand-written solver.
Pass --quick to skip n = 128 and the largest spectra.
"""
import math
import sys

import numpy as np

import lumivane_kernel as lk

from timing import best, reference  # noqa: E402

M = reference("ssgf_model")

QUICK = "--quick" in sys.argv


def graph(n):
    rnd = np.random.default_rng(n)
    omega = rnd.uniform(0.1, 5.0, n).tolist()
    k = rnd.uniform(0.05, 0.5, (n, n))
    k = (k + k.T) * 0.5
    np.fill_diagonal(k, 0.0)
    return {"omega": omega, "k": k.ravel().tolist(), "n": n}


class NumpyEngine:
    """One outer step with arrays: the same stages, vectorised, with eigh for the spectrum."""

    def __init__(self, omega=None, k=None, n=16, lr_z=0.01, n_micro=10, noise_amp=0.02, pgbo_enabled=True, seed=42):
        self.n, self.lr_z, self.n_micro, self.noise_amp = n, lr_z, n_micro, noise_amp
        self.omega = np.array(M.LAYER_OMEGA if omega is None else omega)
        self.k = np.array(M.build_knm() if k is None else k).reshape(n, n)
        rnd = np.random.default_rng(seed)
        self.iu = np.triu_indices(n, 1)
        self.z = rnd.random(len(self.iu[0])) - 0.5
        self.theta = rnd.random(n) * M.TWO_PI
        self.rnd = rnd
        self.pgbo = pgbo_enabled
        self.prev, self.kappa, self.pgbo_weight = None, 0.3, 0.1 if pgbo_enabled else 0.0
        self.target = np.eye(n)
        self.l16 = M.L16(n)
        self.vecs = None

    def decode(self):
        w = np.zeros((self.n, self.n))
        w[self.iu] = self.z
        w = w + w.T
        w = np.where(w > 20, w, np.where(w < -20, 0.0, np.log1p(np.exp(np.clip(w, -20, 20)))))
        np.fill_diagonal(w, 0.0)
        return w

    def outer_step(self):
        n = self.n
        w = self.decode()
        h = None
        if self.pgbo:
            u = np.zeros(n) if self.prev is None else \
                (np.fmod(np.fmod(self.theta - self.prev + np.pi, 2 * np.pi) + 2 * np.pi, 2 * np.pi) - np.pi) / 0.01
            self.prev = self.theta.copy()
            norm = np.sqrt(u @ u)
            if norm > 1e-12:
                u = u / (norm / 10.0 + 1.0)
            h = np.outer(u * self.kappa, u)
        dt, noise = 0.001, math.sqrt(0.001) * self.noise_amp
        for _ in range(self.n_micro):
            sd = np.sin(self.theta[None, :] - self.theta[:, None])
            drive = (self.k * sd).sum(1) + self.omega + 0.1 * (w * sd).sum(1) + 0.05 * np.cos(self.theta)
            if h is not None:
                drive += self.pgbo_weight * (h * sd).sum(1)
            drive += self.rnd.standard_normal(n) * noise
            self.theta = np.fmod(drive * dt + self.theta, 2 * np.pi)
            self.theta[self.theta < 0] += 2 * np.pi
        r = abs(np.exp(1j * self.theta).mean())
        deg = w.sum(1)
        isd = np.where(deg > 1e-12, 1.0 / np.sqrt(np.where(deg > 1e-12, deg, 1.0)), 0.0)
        lap = np.eye(n) - isd[:, None] * w * isd[None, :]
        vals, vecs = np.linalg.eigh(lap)
        vals = np.maximum(vals, 0.0)
        if self.vecs is not None:
            vecs = vecs * np.where((vecs * self.vecs).sum(0) < 0, -1.0, 1.0)
        self.vecs = vecs
        c7 = ((vecs[:, 1] - self.target[:, 1]) ** 2).sum() if n > 1 else 0.0
        psi = np.angle(np.exp(1j * self.theta).mean())
        c8 = np.sin(self.theta[7] - psi) ** 2 / max(vals[1], 1e-12) if n >= 8 else 0.0
        c9 = (w[8].mean() - 1.0) ** 2 if n >= 9 else 0.0
        reg = 0.01 * (w * w).sum() + 0.1 / (vals[1] + 1e-8)
        u_total = (1 - r) + 0.5 * c7 + 0.3 * c8 + 0.2 * c9 + 0.1 * reg + 0.3 * max(0.72 - 0.0, 0.0) ** 2
        if h is not None:
            u_total += 0.05 * 0.01 * (h * h).sum()
        dudw = w * 0.002
        if n >= 9:
            g9 = (w[8].mean() - 1.0) * 2 / n * 0.2
            dudw[8] += g9
            dudw[:, 8] += g9
            dudw[8, 8] -= 2 * g9
        grad = (1.0 / (np.exp(-self.z) + 1.0)) * (dudw[self.iu] + dudw.T[self.iu])
        self.z = self.z - grad * (self.lr_z * self.l16.scales[0])
        plv = abs(math.cos(self.theta[min(max(n - 2, 0), 6)] - self.theta[min(max(n - 1, 0), 8)]))
        res = self.l16.step(self.theta.tolist(), r, plv, c7, c8, 0.0, 0.0, 0.0, 0.01,
                            vecs.ravel().tolist(), n, self.target.ravel().tolist(), n)
        if self.pgbo and not res["refusal"]:
            self.kappa = min(max((r * 0.2 + 0.9) * self.kappa, 0.0), 5.0)
        return {"r_global": r, "u_total": u_total, "h_rec": res["h_rec"]}


def per_step(make, steps):
    def go():
        e = make()
        if hasattr(e, "run"):
            e.run(steps)
        else:
            for _ in range(steps):
                e.outer_step()
    return best(go, budget=1.0, max_runs=5) / steps


def engine_table():
    print(f"{'case':34} {'native us':>10} {'numpy x':>8} {'python x':>9}")
    cases = [("n=16, n_micro=10, defaults", {}, 1000, 200, 20)]
    for n, native_steps, np_steps, py_steps in ((32, 1000, 50, 1), (64, 100, 20, 1), (128, 20, 5, 0)):
        if QUICK and n == 128:
            continue
        cases.append((f"n={n}, n_micro=100", dict(graph(n), n_micro=100), native_steps, np_steps, py_steps))
    for label, kw, native_steps, np_steps, py_steps in cases:
        t_native = per_step(lambda: lk.RustSSGFEngine(**kw), native_steps)
        t_numpy = per_step(lambda: NumpyEngine(**kw), np_steps)
        t_py = per_step(lambda: M.Engine(**kw), py_steps) if py_steps else math.nan
        py = f"{t_py / t_native:9.0f}" if py_steps else f"{'-':>9}"
        print(f"{label:34} {t_native * 1e6:10.1f} {t_numpy / t_native:8.1f} {py}")


def spectrum_table():
    print(f"\n{'n':>5} {'jacobi us':>11} {'eigh us':>9} {'eigh/jacobi':>12}")
    sizes = [4, 8, 16, 24, 32, 48, 64, 96, 128] + ([] if QUICK else [192, 256])
    for n in sizes:
        g = graph(n)
        e = lk.RustSSGFEngine(**g, n_micro=0, pgbo_enabled=False)
        steps = max(2, 2000 // (n * n // 16 + 1))
        t_step = best(lambda: e.run(steps), budget=0.5, max_runs=5) / steps
        w = NumpyEngine(**g).decode()
        deg = w.sum(1)
        isd = 1.0 / np.sqrt(deg)
        lap = np.eye(n) - isd[:, None] * w * isd[None, :]
        t_eigh = best(lambda: np.linalg.eigh(lap), budget=0.3, max_runs=200)
        print(f"{n:5} {t_step * 1e6:11.1f} {t_eigh * 1e6:9.1f} {t_eigh / t_step:12.2f}")
    print("(jacobi: a whole outer step without micro cycle or PGBO, so the solver plus O(n^2) work)")


def l16_table():
    theta = [0.1 * i for i in range(16)]
    args = (theta, 0.9, 0.7, 0.0, 0.0, 0.0, 0.5, 0.0, 0.01)
    reps = 20000

    def native():
        c = lk.RustL16Controller()
        step = c.step
        for _ in range(reps):
            step(*args)

    def python():
        c = M.L16()
        step = c.step
        for _ in range(reps // 10):
            step(*args)

    t_native = best(native, budget=0.5, max_runs=50) / reps
    t_py = best(python, budget=0.5, max_runs=50) / (reps // 10)
    print(f"\nRustL16Controller.step: {t_native * 1e9:.0f} ns per step; python x {t_py / t_native:.1f}")


if __name__ == "__main__":
    engine_table()
    spectrum_table()
    l16_table()
