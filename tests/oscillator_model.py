"""Pure-Python models of the phase-oscillator classes: the same arithmetic in the same order.

The tests compare the native classes with these bit for bit; the benchmarks time them.
"""
import math

from phase_numerics import (FALLBACK_SEED, LAYER_OMEGA, MASK, PI, TAU_H1, TWO_PI, XorShift64,  # noqa: F401
                            build_knm, clamp, cos, div, fmod, order_parameter, sin, wrap_phase,
                            wrap_phase_signed)

KNM = build_knm()


# ---- UPDE ------------------------------------------------------------------------------------

def upde_state(theta, dtheta=None, t=0.0, steps=0):
    theta = list(theta)
    return {"theta": theta, "dtheta_dt": dtheta if dtheta is not None else [0.0] * len(theta), "t": t,
            "r_global": order_parameter(theta), "step_count": steps}


def upde_step_phase(theta, i, sine_row, z, dt, fp, na, s):
    c = 0.0
    for j in range(16):
        c += KNM[i][j] * sine_row[j]
    d = cos(theta[i]) * fp + (c + LAYER_OMEGA[i])
    return d, wrap_phase((d * dt + theta[i]) + z * (na * s))


def upde_run(rng, theta, n_steps, dt, fp, na):
    theta = list(theta)
    if n_steps == 0:
        return upde_state(theta)
    t, dth = 0.0, None
    for _ in range(n_steps):
        if len(theta) != 16:
            raise ValueError("theta length mismatch")
        if not all(math.isfinite(x) for x in theta):
            raise ValueError("input theta contains NaN or Inf")
        sine = [[sin(theta[j] - theta[i]) for j in range(16)] for i in range(16)]
        s = math.sqrt(dt)
        new, dth = [], []
        for i in range(16):
            d, p = upde_step_phase(theta, i, sine[i], rng.normal(), dt, fp, na, s)
            dth.append(d)
            new.append(p)
        theta = new
        t = t + dt
    return upde_state(theta, dth, t, n_steps)


def upde_random_state(rng):
    return upde_state([rng.next_f64() * TWO_PI for _ in range(16)])


# ---- SEC -------------------------------------------------------------------------------------

class SEC:
    def __init__(self, lambda_omega=0.1, lambda_entropy=0.01):
        self.lambda_omega = lambda_omega
        self.lambda_entropy = lambda_entropy
        self.knm = [x for row in KNM for x in row]
        self.prev_v = None
        self.v_norm = self._v_norm()

    def _v_norm(self):
        s = -0.0
        for x in self.knm:
            s += x
        two_s = 2.0 * s
        return 1e-12 if math.isnan(two_s) or two_s < 1e-12 else two_s

    def update_coupling(self, flat):
        if len(flat) != 256:
            raise ValueError(f"expected 256 elements, got {len(flat)}")
        self.knm = list(flat)
        self.v_norm = self._v_norm()

    def evaluate(self, theta, theta_prev=None, dt=0.01):
        if not all(math.isfinite(x) for x in theta):
            raise ValueError("theta contains NaN or Inf")
        if theta_prev is not None and not all(math.isfinite(x) for x in theta_prev):
            raise ValueError("theta_prev contains NaN or Inf")
        dt = 1e-12 if math.isnan(dt) or dt < 1e-12 else dt
        n = len(theta)
        m = min(n, 16)
        vc = 0.0
        for i in range(m):
            for j in range(m):
                vc += (1.0 - cos(theta[i] - theta[j])) * self.knm[i * 16 + j]
        vf = 0.0
        if theta_prev is not None:
            acc = 0.0
            for k in range(min(n, len(theta_prev), 16)):
                x = (theta[k] - theta_prev[k]) / dt - LAYER_OMEGA[k]
                acc += x * x
            vf = self.lambda_omega * acc
        ve = self._entropy(theta)
        v = (vc + vf) + ve
        if not math.isfinite(v):
            v = self.v_norm
        vn = clamp(v / self.v_norm, 0.0, 1.0)
        cs = clamp(1.0 - vn, 0.0, 1.0)
        dv = 0.0
        if self.prev_v is not None:
            dv = (v - self.prev_v) / dt
            if not math.isfinite(dv):
                dv = 0.0
        self.prev_v = v
        return {"v": v, "v_normalised": vn, "r_global": order_parameter(theta), "dv_dt": dv,
                "coherence_score": cs, "v_coupling": vc, "v_frequency": vf, "v_entropy": ve}

    def _entropy(self, theta):
        n = len(theta)
        if n == 0:
            return 0.0
        bins = max(n, 16)
        norm = (TWO_PI * float(n)) * 2.279585307296026
        dens = []
        for b in range(bins):
            phi = (float(b) / float(bins)) * TWO_PI
            s = 0.0
            for t in theta:
                s += math.exp(2.0 * cos(phi - t))
            dens.append(s / norm)
        total = -0.0
        for d in dens:
            total += d
        if total < 1e-12:
            return 0.0
        h = 0.0
        for d in dens:
            p = d / total
            if p > 1e-12:
                h = h - math.log(p) * p
        gap = math.log(float(bins)) - h
        return (gap if gap > 0.0 else 0.0) * self.lambda_entropy

    def critical_coupling(self):
        s = -0.0
        for w in LAYER_OMEGA:
            s += w
        mean = s * 0.0625
        q = -0.0
        for w in LAYER_OMEGA:
            q += (w - mean) * (w - mean)
        sigma = math.sqrt(q * 0.0625)
        if sigma < 1e-12:
            return 0.0
        g0 = 1.0 / (sigma * 2.5066282746310002)
        return 2.0 / (g0 * PI)


# ---- TCBO ------------------------------------------------------------------------------------

class TCBOObserver:
    def __init__(self, n=16, tau_h1=TAU_H1, beta=8.0, window_size=50):
        self.n, self.tau_h1, self.beta, self.window_size = n, tau_h1, beta, window_size
        self.history = []
        self.p_h1 = 0.0
        self.is_conscious = False

    def push(self, theta):
        self.history.append(list(theta))
        if len(self.history) > self.window_size + 12:
            self.history = self.history[-(self.window_size + 12):]

    def push_and_compute(self, theta, force=False):
        self.push(theta)
        return self.compute()

    def compute(self):
        needed = self.window_size + 2
        if len(self.history) < needed or self.n == 0 or self.window_size == 0:
            return self.p_h1
        recent = self.history[-needed:]
        series = [[v[c] if len(v) > c else 0.0 for v in recent] for c in range(self.n)]
        cloud = []
        for l in range(self.window_size):
            point = []
            for x in series:
                point += [x[l + 2], x[l + 1], x[l]]
            cloud.append(point)
        count = float(len(cloud))
        centroid = []
        for q in range(3 * self.n):
            s = -0.0
            for p in cloud:
                s += p[q]
            centroid.append(s / count)
        dists = []
        for p in cloud:
            s = -0.0
            for a, c in zip(p, centroid):
                s += (a - c) * (a - c)
            dists.append(math.sqrt(s))
        s = -0.0
        for d in dists:
            s += d
        mean = s / count
        s = -0.0
        for d in dists:
            s += (d - mean) * (d - mean)
        sigma = math.sqrt(s / count)
        p = 0.85 * sigma + (-0.15 * sigma) if sigma > 1e-12 else 0.0
        h1 = p if p > 0.05 else 0.0
        z = clamp((h1 - 0.0) * (-self.beta), -500.0, 500.0)
        self.p_h1 = 1.0 / (math.exp(z) + 1.0)
        self.is_conscious = self.p_h1 > self.tau_h1
        return self.p_h1

    def reset(self):
        self.history = []
        self.p_h1 = 0.0
        self.is_conscious = False


class TCBOController:
    def __init__(self, tau_h1=TAU_H1, kp=0.8, ki=0.2, kappa_max=5.0):
        if not kappa_max >= 0.0:
            raise ValueError("kappa_max must be >= 0")
        self.tau_h1, self.kp, self.ki, self.kappa_max = tau_h1, kp, ki, kappa_max
        self.integral = 0.0
        self.history = []

    def step(self, p_h1, current_kappa, dt):
        if not math.isfinite(dt):
            raise ValueError("dt must be finite")
        diff = self.tau_h1 - p_h1
        e = diff if diff > 0.0 else 0.0
        self.integral = clamp(dt * e + self.integral, -5.0, 5.0)
        kappa = clamp(current_kappa + (self.ki * self.integral + self.kp * e), 0.0, self.kappa_max)
        self.history = (self.history + [p_h1])[-100:]
        return kappa

    def is_gate_open(self, p_h1=None):
        if p_h1 is None:
            p_h1 = self.history[-1] if self.history else 0.0
        return p_h1 > self.tau_h1

    def reset(self):
        self.integral = 0.0
        self.history = []


# ---- PGBO ------------------------------------------------------------------------------------

class PGBOEngine:
    def __init__(self, n=16, alpha=0.5, kappa=0.3, u_cap=10.0, traceless=False):
        self.n, self.alpha, self.kappa, self.u_cap, self.traceless = n, alpha, kappa, u_cap, traceless
        self.reset()

    def reset(self):
        self.a = [0.0] * self.n
        self.u = [0.0] * self.n
        self.h = [0.0] * (self.n * self.n)
        self.prev = None
        self.u_norm = self.h_trace = self.h_frob = 0.0

    def set_boundary_potential(self, a_mu):
        for i in range(min(len(a_mu), self.n)):
            self.a[i] = a_mu[i]

    def compute(self, theta, dt):
        n = self.n
        # Entries beyond the phases both calls observed are zero.
        u = [0.0] * n
        if self.prev is not None:
            d = 1e-12 if math.isnan(dt) or dt < 1e-12 else dt
            for i in range(min(len(theta), n, len(self.prev))):
                u[i] = wrap_phase_signed(theta[i] - self.prev[i]) / d
        self.prev = list(theta)
        for i in range(n):
            u[i] = u[i] - self.a[i] * self.alpha
        s = -0.0
        for x in u:
            s += x * x
        norm = math.sqrt(s)
        if norm > 1e-12:
            f = 1.0 / (div(norm, self.u_cap) + 1.0)
            u = [x * f for x in u]
            self.u_norm = norm * f
        else:
            self.u_norm = norm
        h = [(u[i] * self.kappa) * u[j] for i in range(n) for j in range(n)]
        tr = -0.0
        for i in range(n):
            tr += h[i * n + i]
        if self.traceless:
            for i in range(n):
                h[i * n + i] -= tr / float(n)
            self.h_trace = 0.0
        else:
            self.h_trace = tr
        s = -0.0
        for x in h:
            s += x * x
        self.h_frob = math.sqrt(s)
        self.u, self.h = u, h
        return {"u_mu": list(u), "h_munu": list(h), "u_norm": self.u_norm, "h_trace": self.h_trace,
                "h_frob": self.h_frob}
