"""The numerics the pure-Python models of the phase-oscillator classes and of the geometry engine
share: constants, the coupling matrix, phase wrapping, the order parameter and the generator.

Python raises where IEEE arithmetic gives inf or NaN (x / 0.0, fmod(inf, y), sin(inf)); the small
wrappers below give the IEEE results instead, as libm and the extension do.
"""
import math

from helpers import ieee_div as div  # noqa: F401

PI = 3.141592653589793
TWO_PI = 6.283185307179586
MASK = (1 << 64) - 1
FALLBACK_SEED = 0xDEADBEEFCAFEBABE
TAU_H1 = 0.72

LAYER_OMEGA = [1.329, 251.327, 0.628, 31.416, 6.283, 49.199, 3.142, 0.105,
               1.571, 0.942, 0.209, 0.042, 0.013, 0.006, 0.003, 0.991]


def build_knm():
    """The 16 x 16 coupling matrix, as rows."""
    k = [[0.0] * 16 for _ in range(16)]
    for i in range(16):
        for j in range(16):
            if i != j:
                k[i][j] = 0.45 * math.exp(-0.3 * float(abs(i - j)))
    for i, j, v in [(0, 1, 0.302), (1, 2, 0.201), (2, 3, 0.252), (3, 4, 0.154), (0, 15, 0.05), (4, 6, 0.15)]:
        k[i][j] = k[j][i] = v
    for i in range(16):
        for j in range(i + 1, 16):
            k[i][j] = k[j][i] = (k[i][j] + k[j][i]) * 0.5
    for i in range(16):
        k[i][i] = 0.0
    return k


# libm gives NaN where Python's math raises for a non-finite argument: the default NaN for an
# infinity and the argument itself for a NaN, both of which x - x gives.
def sin(x):
    return math.sin(x) if math.isfinite(x) else x - x


def cos(x):
    return math.cos(x) if math.isfinite(x) else x - x


def fmod(x, y):
    return math.fmod(x, y) if math.isfinite(x) else x - x


def clamp(x, lo, hi):
    """Comparison clamp: lo below, hi above, NaN passes through."""
    return lo if x < lo else (hi if x > hi else x)


def order_parameter(theta):
    if not theta:
        return 0.0
    s = c = 0.0
    for t in theta:
        s += sin(t)
        c += cos(t)
    n = float(len(theta))
    s, c = s / n, c / n
    r = math.sqrt(c * c + s * s)
    return 1.0 if 1.0 < r else r


def wrap_phase(x):
    r = fmod(x, TWO_PI)
    return r + TWO_PI if r < 0.0 else r


def wrap_phase_signed(x):
    return fmod(fmod(x + PI, TWO_PI) + TWO_PI, TWO_PI) - PI


class XorShift64:
    def __init__(self, seed):
        self.state = seed if seed else FALLBACK_SEED

    def next_u64(self):
        x = self.state
        x ^= (x << 13) & MASK
        x ^= x >> 7
        x ^= (x << 17) & MASK
        self.state = x
        return x

    def next_f64(self):
        return float(self.next_u64() >> 11) * 1.1102230246251565e-16

    def normal(self):
        u1 = self.next_f64()
        u2 = self.next_f64()
        r = math.sqrt(-2.0 * math.log(max(u1, 1e-300)))
        return cos(u2 * TWO_PI) * r
