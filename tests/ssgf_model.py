"""A plain-Python model of the geometry engine and the L16 controller, written from their rules.

Every sum runs in index order from its stated start, every expression keeps its grouping, and
the maths goes through `math` (the same libm as the extension), so results must agree bit for
bit; the IEEE wrappers and the numerics shared with the oscillator models come from
phase_numerics. The benchmarks import this module too.
"""
import math

from phase_numerics import (FALLBACK_SEED, LAYER_OMEGA, MASK, PI, TAU_H1, TWO_PI,  # noqa: F401
                            XorShift64, build_knm, clamp, div, fmod, order_parameter,
                            wrap_phase, wrap_phase_signed)

INF = math.inf
NAN = math.nan

WEIGHTS = [1.0, 0.5, 0.3, 0.2, 0.4, 0.1, 0.3, 0.05]


def fmax(x, floor):
    """max(x, constant) where a NaN x gives the constant."""
    return floor if x != x or x < floor else x


# ---- PGBO (as the engine uses it: full-length phases, traceless off) ---------------------------

class Pgbo:
    def __init__(self, n):
        self.n = n
        self.alpha, self.kappa, self.kappa_min, self.kappa_max, self.u_cap = 0.5, 0.3, 0.0, 5.0, 10.0
        self.a = [0.0] * n
        self.u = [0.0] * n
        self.h = [0.0] * (n * n)
        self.prev = None
        self.u_norm = self.h_frob = 0.0

    def compute(self, theta, dt):
        n = self.n
        if self.prev is None:
            self.u = [0.0] * n
        else:
            d = fmax(dt, 1e-12)
            for i in range(min(len(theta), n, len(self.prev))):
                self.u[i] = div(wrap_phase_signed(theta[i] - self.prev[i]), d)
        self.prev = list(theta)
        u = [self.u[i] - self.a[i] * self.alpha for i in range(n)]
        sq = -0.0
        for x in u:
            sq += x * x
        norm = math.sqrt(sq)
        if norm > 1e-12:
            f = 1.0 / (norm / self.u_cap + 1.0)
            u = [x * f for x in u]
            self.u_norm = norm * f
        else:
            self.u_norm = norm
        self.u = u
        self.h = [(u[i] * self.kappa) * u[j] for i in range(n) for j in range(n)]
        fro = -0.0
        for x in self.h:
            fro += x * x
        self.h_frob = math.sqrt(fro)


# ---- L16 controller ----------------------------------------------------------------------------

class PiLoop:
    def __init__(self, setpoint, kp, ki):
        self.setpoint, self.kp, self.ki, self.integral = setpoint, kp, ki, 0.0

    def step(self, measurement, dt):
        e = self.setpoint - measurement
        self.integral = clamp(dt * e + self.integral, -10.0, 10.0)
        return clamp(self.ki * self.integral + self.kp * e, 0.01, 10.0)


class L16:
    def __init__(self, n=16, plv_threshold=0.6, plv_window=10, h_rec_window=5,
                 refusal_lr_factor=0.5, refusal_d_factor=0.5, refusal_tau_factor=1.5):
        self.n, self.plv_threshold, self.plv_window, self.h_rec_window = n, plv_threshold, plv_window, h_rec_window
        self.factors = (refusal_lr_factor, refusal_d_factor, refusal_tau_factor)
        self.h_hist, self.plv_hist = [], []
        self.scales = (1.0, 1.0, 1.0)
        self.refusal = False
        self.loops = [PiLoop(0.0, 0.3, 0.03), PiLoop(0.0, 0.3, 0.03), PiLoop(0.0, 0.3, 0.03), PiLoop(0.5, 0.5, 0.05)]

    def gate(self):
        s = -0.0
        for p in self.plv_hist:
            s += p
        c = len(self.plv_hist)
        return c > 0 and s / float(c) > self.plv_threshold, s / float(max(c, 1))

    def step(self, theta, r_global, plv, c7, c8, c10, p_h1, h_frob, dt, eigvecs=(), eig_dim=0, target=(), target_dim=0):
        tb = TAU_H1 - p_h1
        tb = tb if tb > 0.0 else 0.0
        ts = 1.0 - clamp(r_global, 0.0, 1.0)
        if eig_dim and target_dim and len(eigvecs) and len(target):
            w = min(len(eigvecs) // eig_dim, self.n)
            limit = min(len(eigvecs), len(target))
            m = 0.0
            for row in range(min(eig_dim, target_dim, limit)):  # rows past the limit add nothing
                for v in range(w):
                    i = row * w + v
                    if i < limit:
                        d = eigvecs[i] - target[i]
                        m += d * d
            if theta:
                ss = sc = qs = qc = 0.0
                for t in theta:
                    s, c = math.sin(t), math.cos(t)
                    ss, sc, qs, qc = ss + s, sc + c, qs + s * s, qc + c * c
                n = float(len(theta))
                vs = qs / n - (ss / n) * (ss / n)
                vc = qc / n - (sc / n) * (sc / n)
                raw = tb + ((ts + m) + (vc + vs)) + 0.01 * h_frob
            else:
                raw = tb + (ts + m) + h_frob * 0.01
        else:
            raw = tb + ts
        h_rec = raw if raw > 0.0 else 0.0
        self.h_hist = (self.h_hist + [h_rec])[-100:]
        self.plv_hist.append(plv)
        if len(self.plv_hist) > self.plv_window:
            self.plv_hist = self.plv_hist[len(self.plv_hist) - self.plv_window:]
        gate_open, avg = self.gate()
        refusal = False
        hist, win = self.h_hist, self.h_rec_window
        if len(hist) > win:
            last = hist[len(hist) - win:] if win else []
            refusal = all(last[i] > last[i - 1] for i in range(1, len(last)))
            self.refusal = refusal
            self.scales = self.factors if refusal else (1.0, 1.0, 1.0)
        trend = 0.0
        if len(hist) >= 2 and win >= 2:
            m = min(win, len(hist))
            ys = hist[len(hist) - m:]
            sxy = sy = sxx = sx = 0.0
            for i, y in enumerate(ys):
                x = float(i)
                sxy += x * y
                sy += y
                sxx += x * x
                sx += x
            d = float(m) * sxx - sx * sx
            if not abs(d) < 1e-30:
                trend = div(div(float(m) * sxy - sx * sy, d), fmax(dt, 1e-12))
        lam = [self.loops[0].step(c7, dt), self.loops[1].step(c8, dt), self.loops[2].step(c10, dt),
               self.loops[3].step(r_global, dt)]
        return {
            "lambda7": lam[0], "lambda8": lam[1], "lambda10": lam[2], "nu_star": lam[3],
            "gate_open": gate_open, "refusal": refusal, "h_rec": h_rec, "dh_rec_dt": trend,
            "lyapunov_stable": trend <= 0.0, "avg_plv": avg,
            "lr_z_scale": self.scales[0], "d_theta_scale": self.scales[1], "tau_d_scale": self.scales[2],
        }


# ---- decoder, spectrum, costs, gradient --------------------------------------------------------

def softplus(x):
    if x > 20.0:
        return x
    if x < -20.0:
        return 0.0
    return math.log(math.exp(x) + 1.0)


def softplus_slope(x):
    if x > 20.0:
        return 1.0
    if x < -20.0:
        return 0.0
    return 1.0 / (math.exp(-x) + 1.0)


def pairs(n):
    return [(i, j) for i in range(n) for j in range(i + 1, n)]


def decode(z, n):
    w = [0.0] * (n * n)
    for k, (i, j) in enumerate(pairs(n)):
        w[i * n + j] = w[j * n + i] = z[k]
    for i in range(n):
        for j in range(n):
            w[i * n + j] = softplus(w[i * n + j])
        w[i * n + i] = 0.0
    return w


class Bridge:
    def __init__(self, n):
        self.n = n
        self.prev = None

    def eigenpairs(self, w):
        n = self.n
        isd = []
        for i in range(n):
            d = 0.0
            for j in range(n):
                d += w[i * n + j]
            isd.append(1.0 / math.sqrt(d) if d > 1e-12 else 0.0)
        a = [-isd[k] * (isd[j] * w[j * n + k]) for j in range(n) for k in range(n)]
        for j in range(n):
            a[j * n + j] += 1.0
        for k in range(n):
            if isd[k] == 0.0:
                for j in range(n):
                    a[k * n + j] = a[j * n + k] = 0.0
        v = [1.0 if r == c else 0.0 for r in range(n) for c in range(n)]
        for sweep in range(50):
            h = 0.0
            for i in range(n):
                for j in range(i + 1, n):
                    if abs(a[i * n + j]) > h:
                        h = abs(a[i * n + j])
            if h < 1e-14:
                break
            thr = (h * 0.2) / float(n * n) if sweep < 4 else 0.0
            for p in range(n - 1):
                for q in range(p + 1, n):
                    apq = a[p * n + q]
                    if thr > abs(apq):
                        continue
                    app, aqq = a[p * n + p], a[q * n + q]
                    if abs(aqq - app) < 1e-300:
                        t = 1.0 if apq > 0.0 else -1.0
                    else:
                        th = div(aqq - app, apq + apq)
                        if th >= 0.0:
                            t = 1.0 / (th + math.sqrt(th * th + 1.0))
                        else:
                            t = -1.0 / (math.sqrt(th * th + 1.0) - th)
                    a[p * n + p] = app - apq * t
                    a[q * n + q] = apq * t + aqq
                    a[p * n + q] = a[q * n + p] = 0.0
                    c = 1.0 / math.sqrt(t * t + 1.0)
                    s = t * c
                    tau = s / (c + 1.0)
                    for k in range(n):
                        if k == p or k == q:
                            continue
                        akp, akq = a[k * n + p], a[k * n + q]
                        a[k * n + p] = a[p * n + k] = akp - (tau * akp + akq) * s
                        a[k * n + q] = a[q * n + k] = (akp - tau * akq) * s + akq
                    for k in range(n):
                        vkp, vkq = v[k * n + p], v[k * n + q]
                        v[k * n + p] = vkp - (tau * vkp + vkq) * s
                        v[k * n + q] = (vkp - tau * vkq) * s + vkq
        vals = [a[j * n + j] for j in range(n)]
        vals = [0.0 if x < 0.0 else x for x in vals]
        order = list(range(n))
        for j in range(1, n):  # stable insertion; NaN compares equal to everything
            k = j
            while k > 0 and vals[order[k]] < vals[order[k - 1]]:
                order[k], order[k - 1] = order[k - 1], order[k]
                k -= 1
        vals = [vals[i] for i in order]
        vecs = [v[r * n + order[c]] for r in range(n) for c in range(n)]
        for j in range(n):
            if self.prev is None:
                best, big = 0, 0.0
                for r in range(n):
                    if abs(vecs[r * n + j]) > big:
                        best, big = r, abs(vecs[r * n + j])
                flip = vecs[best * n + j] < 0.0
            else:
                dot = 0.0
                for r in range(n):
                    dot += vecs[r * n + j] * self.prev[r * n + j]
                flip = dot < 0.0
            if flip:
                for r in range(n):
                    vecs[r * n + j] = -vecs[r * n + j]
        self.prev = list(vecs)
        return vals, vecs


def costs(theta, w, n, p_h1, vals, vecs, target, h):
    big_n = float(len(theta))
    ss = sc = 0.0
    for t in theta:
        ss += math.sin(t)
        sc += math.cos(t)
    if theta:
        r = math.sqrt((ss / big_n) * (ss / big_n) + (sc / big_n) * (sc / big_n))
        c_micro = 1.0 - (1.0 if 1.0 < r else r)
    else:
        c_micro = 1.0
    c7 = 0.0
    if n >= 2:
        for r in range(n):
            d = vecs[r * n + 1] - target[r * n + 1]
            c7 += d * d
    c8 = 0.0
    if len(vals) >= 2 and len(theta) >= 8:
        psi = math.atan2(ss / big_n, sc / big_n)
        s = math.sin(theta[7] - psi)
        c8 = s * s / fmax(vals[1], 1e-12)
    c9 = 0.0
    if n >= 9:
        m = 0.0
        for k in range(n):
            m += w[8 * n + k]
        m = m / float(n)
        c9 = (m - 1.0) * (m - 1.0)
    c10 = 0.0
    energy = -0.0
    for x in w:
        energy += x * x
    reg = 0.01 * energy + (0.1 * (1.0 / (vals[1] + 1e-8)) if len(vals) >= 2 else 0.1)
    gap = TAU_H1 - p_h1
    gap = gap if gap > 0.0 else 0.0
    tcbo = gap * gap
    if h is None:
        pgbo = 0.0
    else:
        e = -0.0
        for x in h:
            e += x * x
        pgbo = 0.01 * e
    terms = [c_micro, c7, c8, c9, c10, reg, tcbo, pgbo]
    u = WEIGHTS[0] * terms[0] + WEIGHTS[1] * terms[1]
    for k in range(2, 8):
        u += WEIGHTS[k] * terms[k]
    return {"c_micro": c_micro, "c7": c7, "c8": c8, "c10": c10, "u_total": u}


def gradient(z, w, n):
    out = [0.0] * (n * n)
    if n >= 9:
        m = 0.0
        for k in range(n):
            m += w[8 * n + k]
        m = m / float(n)
        g9 = ((m - 1.0) * 2.0 / float(n)) * WEIGHTS[3]
        for k in range(n):
            if k != 8:
                out[8 * n + k] += g9
                out[k * n + 8] += g9
    slope = (WEIGHTS[5] + WEIGHTS[5]) * 0.01
    out = [w[i] * slope + out[i] for i in range(n * n)]
    return [softplus_slope(z[k]) * (out[i * n + j] + out[j * n + i]) for k, (i, j) in enumerate(pairs(n))]


# ---- the engine --------------------------------------------------------------------------------

class Engine:
    def __init__(self, omega=None, k=None, n=16, lr_z=0.01, n_micro=10, noise_amp=0.02, pgbo_enabled=True, seed=42):
        self.omega = list(LAYER_OMEGA) if omega is None else list(omega)
        self.k = [x for row in build_knm() for x in row] if k is None else list(k)
        if len(self.omega) != n:
            raise ValueError(f"omega length {len(self.omega)} != n={n}")
        if len(self.k) != len(self.omega) ** 2:
            raise ValueError(f"k length {len(self.k)} != n*n={n * n}")
        self.n, self.lr_z, self.n_micro, self.noise_amp = n, lr_z, n_micro, noise_amp
        self.pgbo_weight = 0.1 if pgbo_enabled else 0.0
        self.pgbo = Pgbo(n) if pgbo_enabled else None
        init = XorShift64(seed)
        self.z = [init.next_f64() - 0.5 for _ in range(n * (n - 1) // 2)]
        self.theta = [init.next_f64() * TWO_PI for _ in range(n)]
        self.rng = XorShift64((seed + 1) & MASK)
        self.target = [1.0 if r == c else 0.0 for r in range(n) for c in range(n)]
        self.bridge = Bridge(n)
        self.l16 = L16(n)
        self.tcbo_p_h1 = 0.0
        self.steps = 0
        self.w = decode(self.z, n)
        self.vals, self.vecs = self.bridge.eigenpairs(self.w)

    def micro_step(self, w, h):
        n, th, dt = self.n, self.theta, 0.001
        sd = [[math.sin(th[j] - th[i]) for j in range(n)] for i in range(n)]
        d = []
        for i in range(n):
            ck = cw = ch = 0.0
            for j in range(n):
                ck += self.k[i * n + j] * sd[i][j]
            for j in range(n):
                cw += w[i * n + j] * sd[i][j]
            if h is not None:
                for j in range(n):
                    ch += h[i * n + j] * sd[i][j]
            xi = self.rng.normal()
            d.append(((self.pgbo_weight * ch + ((ck + self.omega[i]) + 0.1 * cw)) + 0.05 * math.cos(th[i]))
                     + xi * (math.sqrt(dt) * self.noise_amp))
        self.theta = [wrap_phase(d[i] * dt + th[i]) for i in range(n)]

    def gap(self):
        n, v = self.n, self.vals
        return v[1] / v[2] if n > 2 and not v[2] < 1e-12 else 0.0

    def outer_step(self):
        n = self.n
        log = {"step": self.steps}
        w = decode(self.z, n)
        valid = all(math.isfinite(x) and x >= -1e-12 for x in w)
        valid = valid and all(abs(w[i * n + i]) <= 1e-12 for i in range(n))
        valid = valid and all(abs(w[i * n + j] - w[j * n + i]) <= 1e-12 for i, j in pairs(n))
        h = None
        pu = ph = 0.0
        if self.pgbo:
            self.pgbo.compute(self.theta, 0.01)
            pu, ph, h = self.pgbo.u_norm, self.pgbo.h_frob, self.pgbo.h
        for _ in range(self.n_micro):
            self.micro_step(w, h)
        r = order_parameter(self.theta)
        self.w = w
        self.vals, self.vecs = self.bridge.eigenpairs(w)
        vals = self.vals
        ordered = all(vals[j + 1] + 1e-10 >= vals[j] for j in range(n - 1))
        fiedler = vals[1] if n > 1 else 0.0
        p = self.tcbo_p_h1
        c = costs(self.theta, w, n, p, vals, self.vecs, self.target, h)
        g = gradient(self.z, w, n)
        rate = self.lr_z * self.l16.scales[0]
        self.z = [self.z[k] - g[k] * rate for k in range(len(self.z))]
        a, b = min(max(n - 2, 0), 6), min(max(n - 1, 0), 8)
        plv = abs(math.cos(self.theta[a] - self.theta[b])) if a < n and b < n else 0.0
        res = self.l16.step(self.theta, r, plv, c["c7"], c["c8"], c["c10"], p, ph if self.pgbo else 0.0, 0.01,
                            self.vecs, n, self.target, n)
        if self.pgbo and not res["refusal"]:
            pg = self.pgbo
            pg.kappa = clamp((r * 0.2 + 0.9) * pg.kappa, pg.kappa_min, pg.kappa_max)
        self.steps += 1
        log.update({
            "r_global": r, "fiedler_value": fiedler, "spectral_gap": self.gap(), "h_rec": res["h_rec"],
            "gate_open": res["gate_open"], "refusal": res["refusal"], "w_valid": valid, "eigval_ordered": ordered,
            "u_total": c["u_total"], "c_micro": c["c_micro"], "pgbo_u_norm": pu, "pgbo_h_frob": ph,
            "tcbo_p_h1": p, "tcbo_gate_open": p > TAU_H1,
        })
        return log

    def run(self, n_outer):
        return [self.outer_step() for _ in range(n_outer)]

    def audio_mapping(self):
        n, th = self.n, self.theta
        r = order_parameter(th)
        if n < 2:
            beat, pulse, angle, band = 10.0, 6.0, 0.0, "alpha"
        else:
            beat = abs(math.cos(th[1])) * 39.5 + 0.5
            pulse = abs(math.cos(th[3])) * 19.0 + 1.0 if n >= 4 else 6.0
            angle = wrap_phase(th[6]) * 57.29577951308232 if n >= 7 else 0.0
            band = ("delta" if beat < 4.0 else "theta" if beat < 8.0 else "alpha" if beat < 12.0
                    else "beta" if beat < 30.0 else "gamma")
        dense = sum(1 for x in self.w if x > 0.01)
        links = n * (n - 1) if n > 1 else 0
        p = self.tcbo_p_h1
        theurgic = r > 0.95 and p > TAU_H1
        return {
            "r_global": r, "entrainment_intensity": r, "beat_hz": beat, "pulse_hz": pulse,
            "spatial_angle_deg": angle, "brainwave_band": band,
            "fiedler_stability": self.vals[1] if n > 1 else 0.0, "spectral_gap": self.gap(),
            "geometry_density": float(dense) / float(links or 1),
            "l16_gate_open": self.l16.gate()[0], "l16_refusal": self.l16.refusal,
            "tcbo_p_h1": p, "tcbo_gate_open": p > TAU_H1,
            "pgbo_u_norm": self.pgbo.u_norm if self.pgbo else 0.0,
            "pgbo_h_frob": self.pgbo.h_frob if self.pgbo else 0.0,
            "theurgic_mode": theurgic, "healing_acceleration": 1.75 if theurgic else 1.0,
        }
