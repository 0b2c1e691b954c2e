"""RustL16Controller and RustSSGFEngine against a plain-Python model of the same rules."""
import math
import random
import signal
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import lumivane_kernel as lk
import ssgf_model as M
from helpers import assert_failed_results_change_nothing

U64_MAX = 2**64 - 1
NAN = math.nan


def same(a, b):
    """Bit-for-bit: equal values of the same type, zeros of the same sign, NaN matching NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (a != a and b != b) or (a == b and math.copysign(1.0, a) == math.copysign(1.0, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def close(a, b, rel=1e-9):
    """The same within rounding: tells a rounding difference from a wrong rule."""
    if isinstance(a, float) and isinstance(b, float):
        if a != a or b != b:
            return a != a and b != b
        return math.isclose(a, b, rel_tol=rel, abs_tol=1e-12)
    if isinstance(a, dict):
        return list(a) == list(b) and all(close(a[k], b[k], rel) for k in a)
    return a == b


def differing(a, b):
    return {k: (a[k], b[k]) for k in a if not same(a[k], b[k])}


# ---- RustL16Controller ---------------------------------------------------------------------------

L16_KEYS = ["lambda7", "lambda8", "lambda10", "nu_star", "gate_open", "refusal", "h_rec", "dh_rec_dt",
            "lyapunov_stable", "avg_plv", "lr_z_scale", "d_theta_scale", "tau_d_scale"]


def l16_step(c, r_global=0.9, plv=0.7, p_h1=0.5, dt=0.01, theta=(), c7=0.0, c8=0.0, c10=0.0, h_frob=0.0):
    return c.step(list(theta), r_global, plv, c7, c8, c10, p_h1, h_frob, dt)


def test_l16_signature_and_docs():
    cls = lk.RustL16Controller
    assert cls.__doc__ == "L16 Solvitra cybernetic closure controller."
    assert cls.__text_signature__ == ("(n=16, plv_threshold=0.6, plv_window=10, h_rec_window=5, "
                                      "refusal_lr_factor=0.5, refusal_d_factor=0.5, refusal_tau_factor=1.5)")
    assert cls.step.__text_signature__ == "($self, theta, r_global, plv, c7, c8, c10, p_h1, h_frob, dt)"
    assert cls.step.__doc__ == "Execute one L16 controller step."
    assert cls.plv_gate_open.__doc__ == "Check if PLV precedence gate is open."
    assert [m for m in vars(cls) if not m.startswith("__")] == ["step", "plv_gate_open"]


def test_l16_first_step_of_a_default_controller():
    c = lk.RustL16Controller()
    assert c.plv_gate_open() is False
    r = l16_step(c)
    assert list(r) == L16_KEYS
    assert same(r, {
        "lambda7": 0.01, "lambda8": 0.01, "lambda10": 0.01, "nu_star": 0.01, "gate_open": True,
        "refusal": False, "h_rec": 0.31999999999999995, "dh_rec_dt": 0.0, "lyapunov_stable": True,
        "avg_plv": 0.7, "lr_z_scale": 1.0, "d_theta_scale": 1.0, "tau_d_scale": 1.0})
    assert c.plv_gate_open() is True
    assert l16_step(lk.RustL16Controller(), r_global=0.2)["nu_star"] == 0.15015


@pytest.mark.parametrize("theta, h_frob", [([], 0.0), ([NAN] * 3, 1e300), ([1.0] * 40, NAN), ([math.inf], -5.0)])
def test_l16_from_python_ignores_theta_and_h_frob(theta, h_frob):
    a, b = lk.RustL16Controller(), lk.RustL16Controller()
    for _ in range(3):
        assert same(l16_step(a, theta=theta, h_frob=h_frob), l16_step(b))


def test_l16_nan_r_global_poisons_nu_star_for_good():
    c = lk.RustL16Controller()
    r = l16_step(c, r_global=NAN)
    assert r["h_rec"] == 0.0 and math.isnan(r["nu_star"])
    for _ in range(3):
        assert math.isnan(l16_step(c, r_global=0.5)["nu_star"])


def test_l16_refuses_while_h_rec_rises():
    c = lk.RustL16Controller()
    results = [l16_step(c, r_global=r, p_h1=0.0) for r in (1.0, 0.9, 0.8, 0.7, 0.6, 0.5)]
    assert [r["refusal"] for r in results] == [False] * 5 + [True]
    assert (results[-1]["lr_z_scale"], results[-1]["d_theta_scale"], results[-1]["tau_d_scale"]) == (0.5, 0.5, 1.5)
    lower = l16_step(c, r_global=0.9, p_h1=0.0)
    assert lower["refusal"] is False
    assert (lower["lr_z_scale"], lower["d_theta_scale"], lower["tau_d_scale"]) == (1.0, 1.0, 1.0)


def test_l16_trend_is_the_slope_per_unit_time():
    c = lk.RustL16Controller()
    r = [l16_step(c, r_global=0.0, p_h1=p) for p in (0.72, -0.28, -1.28)][-1]
    assert (r["h_rec"], r["dh_rec_dt"], r["lyapunov_stable"]) == (3.0, 100.0, False)
    flat = lk.RustL16Controller()
    r = [l16_step(flat, r_global=0.5, p_h1=0.72) for _ in range(4)][-1]
    assert (r["dh_rec_dt"], r["lyapunov_stable"]) == (0.0, True)


@pytest.mark.parametrize("window, first", [(0, 1), (1, 2), (5, 6), (99, 100), (100, None), (U64_MAX, None)])
def test_l16_refusal_window(window, first):
    c = lk.RustL16Controller(h_rec_window=window)
    steps = [l16_step(c, r_global=0.0, p_h1=0.72 - 0.001 * s) for s in range(1, 151)]  # h_rec rises
    refusing = [s for s, r in enumerate(steps, 1) if r["refusal"]]
    assert refusing == ([] if first is None else list(range(first, 151)))
    if window < 2:
        assert all(r["dh_rec_dt"] == 0.0 for r in steps)


@pytest.mark.parametrize("plv_window", [0, 1, 10, U64_MAX])
def test_l16_plv_gate(plv_window):
    c = lk.RustL16Controller(plv_window=plv_window)
    for plv in (0.9, 0.6, 0.6, 0.3, 0.9):
        r = l16_step(c, plv=plv)
        assert r["gate_open"] is c.plv_gate_open()
    if plv_window == 0:
        assert r["gate_open"] is False and same(r["avg_plv"], -0.0)
    # A mean exactly at the threshold keeps the gate shut.
    exact = lk.RustL16Controller(plv_window=plv_window)
    assert l16_step(exact, plv=0.6)["gate_open"] is False


def test_l16_stores_any_setting():
    c = lk.RustL16Controller(0, NAN, 0, 0, -1.0, math.inf, NAN)
    r = l16_step(c)
    assert r["refusal"] is True and r["lr_z_scale"] == -1.0 and r["d_theta_scale"] == math.inf
    assert math.isnan(r["tau_d_scale"])
    assert lk.RustL16Controller(n=U64_MAX, plv_window=U64_MAX, h_rec_window=U64_MAX).plv_gate_open() is False


@pytest.mark.parametrize("kwargs, exc, note", [
    ({"n": -1}, OverflowError, "n"),
    ({"plv_window": 2**64}, OverflowError, "plv_window"),
    ({"h_rec_window": 1.5}, TypeError, "h_rec_window"),
    ({"plv_threshold": "0.6"}, TypeError, "plv_threshold"),
])
def test_l16_constructor_errors(kwargs, exc, note):
    with pytest.raises(exc) as e:
        lk.RustL16Controller(**kwargs)
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_l16_step_arguments():
    c = lk.RustL16Controller()
    with pytest.raises(TypeError, match=r"^RustL16Controller.step\(\) missing 1 required positional argument: 'dt'$"):
        c.step([], 0.9, 0.7, 0, 0, 0, 0.5, 0)
    with pytest.raises(TypeError) as e:
        c.step("abc", 0.9, 0.7, 0, 0, 0, 0.5, 0, 0.01)
    assert e.value.__notes__ == ["while processing 'theta'"]
    assert c.step(theta=(0.1, 0.2), r_global=0.9, plv=0.7, c7=0, c8=0, c10=0, p_h1=0.5, h_frob=0, dt=0.01)


def test_l16_reentry_during_argument_conversion():
    c = lk.RustL16Controller()
    seen = []

    class Sneaky:
        def __float__(self):
            for call in (lambda: l16_step(c), c.plv_gate_open):
                try:
                    call()
                except RuntimeError as err:
                    seen.append(str(err))
            return 0.5

    l16_step(c, p_h1=Sneaky())
    assert seen == ["Already borrowed", "Already mutably borrowed"]
    assert l16_step(c)["avg_plv"] == 0.7  # released afterwards


@settings(max_examples=60, deadline=None)
@given(st.integers(0, 8), st.integers(0, 12), st.lists(
    st.tuples(st.floats(-0.5, 1.5) | st.just(NAN), st.floats(0, 1), st.floats(-1, 1), st.floats(-1, 1),
              st.floats(-0.5, 1.5), st.sampled_from([0.01, 0.0, -1.0, NAN, 1.0])),
    min_size=1, max_size=30))
def test_l16_matches_the_model(h_rec_window, plv_window, steps):
    c = lk.RustL16Controller(plv_window=plv_window, h_rec_window=h_rec_window)
    m = M.L16(plv_window=plv_window, h_rec_window=h_rec_window)
    for r_global, plv, c7, c8, p_h1, dt in steps:
        got = c.step([], r_global, plv, c7, c8, 0.0, p_h1, 0.0, dt)
        want = m.step([], r_global, plv, c7, c8, 0.0, p_h1, 0.0, dt)
        assert same(got, want), differing(got, want)


@pytest.mark.parametrize("h_rec_window", [2, 50, 99])
def test_l16_long_run_matches_the_model(h_rec_window):
    # Past the 100 values the history keeps: the window always reads the most recent ones.
    rnd = random.Random(h_rec_window)
    c, m = lk.RustL16Controller(h_rec_window=h_rec_window), M.L16(h_rec_window=h_rec_window)
    p_h1 = 0.72
    for step in range(400):
        p_h1 -= rnd.uniform(0.001, 0.01) if step % 150 < 120 else -0.05  # long rises, then a fall
        args = ([], 0.5, rnd.random(), 0.0, 0.0, 0.0, p_h1, 0.0, 0.01)
        got, want = c.step(*args), m.step(*args)
        assert same(got, want), (step, differing(got, want))


# ---- RustSSGFEngine ------------------------------------------------------------------------------

STEP_KEYS = ["step", "r_global", "fiedler_value", "spectral_gap", "h_rec", "gate_open", "refusal", "w_valid",
             "eigval_ordered", "u_total", "c_micro", "pgbo_u_norm", "pgbo_h_frob", "tcbo_p_h1", "tcbo_gate_open"]
AUDIO_KEYS = ["r_global", "entrainment_intensity", "beat_hz", "pulse_hz", "spatial_angle_deg", "brainwave_band",
              "fiedler_stability", "spectral_gap", "geometry_density", "l16_gate_open", "l16_refusal",
              "tcbo_p_h1", "tcbo_gate_open", "pgbo_u_norm", "pgbo_h_frob", "theurgic_mode",
              "healing_acceleration"]


def sized(n, seed=7):
    omega = [0.5 + 0.1 * i for i in range(n)]
    k = [0.0 if i == j else 0.2 for i in range(n) for j in range(n)]
    return {"omega": omega, "k": k, "n": n, "seed": seed}


def state(e):
    """What Python can see of an engine without stepping it."""
    return e.step_count(), e.r_global(), e.audio_mapping()


def test_ssgf_signature_and_docs():
    cls = lk.RustSSGFEngine
    assert cls.__doc__ == "SSGF Geometry Engine \u2014 outer-cycle orchestrator."
    assert cls.__text_signature__ == ("(omega=None, k=None, n=16, lr_z=0.01, n_micro=10, noise_amp=0.02, "
                                      "pgbo_enabled=True, seed=42)")
    docs = {
        "run": ("($self, n_outer)", "Run n outer-cycle steps. Returns list of step log dicts."),
        "outer_step": ("($self)", "Execute one outer-cycle step. Returns step log dict."),
        "audio_mapping": ("($self)", "Get audio mapping from current state."),
        "set_tcbo_p_h1": ("($self, p_h1)", "Inject TCBO p_h1 from external observer."),
        "r_global": ("($self)", "Current R_global."),
        "step_count": ("($self)", "Current step count."),
    }
    assert [m for m in vars(cls) if not m.startswith("__")] == list(docs)
    for name, (sig, doc) in docs.items():
        assert (getattr(cls, name).__text_signature__, getattr(cls, name).__doc__) == (sig, doc)


def test_ssgf_default_engine_before_any_step():
    e = lk.RustSSGFEngine()
    assert e.step_count() == 0
    assert e.r_global() == pytest.approx(0.2244867095, abs=1e-10)
    a = e.audio_mapping()
    assert list(a) == AUDIO_KEYS
    assert a["geometry_density"] == 1.0 and a["brainwave_band"] == "alpha"
    assert a["beat_hz"] == pytest.approx(8.748064118, abs=1e-9)
    assert a["pulse_hz"] == pytest.approx(4.801144087, abs=1e-9)
    assert a["spatial_angle_deg"] == pytest.approx(235.1052334, abs=1e-7)
    assert a["fiedler_stability"] == pytest.approx(0.9928, abs=1e-4)
    assert a["spectral_gap"] == pytest.approx(0.9905, abs=1e-4)
    assert (a["l16_gate_open"], a["l16_refusal"], a["tcbo_gate_open"], a["theurgic_mode"]) == (False,) * 4
    assert (a["tcbo_p_h1"], a["pgbo_u_norm"], a["pgbo_h_frob"], a["healing_acceleration"]) == (0.0, 0.0, 0.0, 1.0)
    assert same(a, M.Engine().audio_mapping())


def test_ssgf_seeds():
    assert lk.RustSSGFEngine(seed=0).r_global() == pytest.approx(0.1166956876, abs=1e-10)
    assert lk.RustSSGFEngine(seed=0).r_global() == lk.RustSSGFEngine(seed=M.FALLBACK_SEED).r_global()
    # 2^64 - 1: the micro generator's seed wraps to 0 and falls back.
    top, model = lk.RustSSGFEngine(seed=U64_MAX), M.Engine(seed=U64_MAX)
    assert same(top.run(2), model.run(2))
    with pytest.raises(OverflowError) as e:
        lk.RustSSGFEngine(seed=-1)
    assert e.value.__notes__ == ["while processing 'seed'"]


@pytest.mark.parametrize("kwargs, message", [
    ({"n": 8}, "omega length 16 != n=8"),
    ({"omega": [1.0] * 8, "n": 8}, "k length 256 != n*n=64"),
    ({"omega": [1.0] * 8, "k": [0.0] * 3, "n": 9}, "omega length 8 != n=9"),  # omega first
    ({"omega": [], "n": 1}, "omega length 0 != n=1"),
    ({"omega": [1.0] * 3, "k": [0.0] * 10, "n": 3}, "k length 10 != n*n=9"),
])
def test_ssgf_length_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        lk.RustSSGFEngine(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, exc, note", [
    ({"n": -1}, OverflowError, "n"),
    ({"n_micro": 2**64}, OverflowError, "n_micro"),
    ({"pgbo_enabled": 1}, TypeError, "pgbo_enabled"),
    ({"omega": "abc"}, TypeError, "omega"),
    ({"lr_z": None}, TypeError, "lr_z"),
])
def test_ssgf_conversion_errors(kwargs, exc, note):
    with pytest.raises(exc) as e:
        lk.RustSSGFEngine(**kwargs)
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_ssgf_conversion_runs_before_validation():
    # A bad later argument is reported even though omega does not fit n.
    with pytest.raises(TypeError):
        lk.RustSSGFEngine(n=8, seed="x")


@pytest.mark.parametrize("flag", [np.bool_(True), np.bool_(False)])
def test_ssgf_numpy_bool_flag(flag):
    e = lk.RustSSGFEngine(pgbo_enabled=flag)
    assert same(e.run(3), M.Engine(pgbo_enabled=bool(flag)).run(3))


def test_ssgf_without_pgbo_reports_zero_curvature():
    e = lk.RustSSGFEngine(pgbo_enabled=False)
    assert all(log["pgbo_u_norm"] == 0.0 and log["pgbo_h_frob"] == 0.0 for log in e.run(4))
    a = e.audio_mapping()
    assert (a["pgbo_u_norm"], a["pgbo_h_frob"]) == (0.0, 0.0)


@pytest.mark.parametrize("n", [0, 1, 2, 3])
def test_ssgf_tiny_graphs(n):
    e, m = lk.RustSSGFEngine(**sized(n)), M.Engine(**sized(n))
    logs = e.run(8)
    assert same(logs, m.run(8))
    assert same(e.audio_mapping(), m.audio_mapping())
    for log in logs:
        assert log["w_valid"] is True and log["eigval_ordered"] is True
        if n < 3:
            assert log["spectral_gap"] == 0.0
        if n < 2:
            assert log["fiedler_value"] == 0.0
    if n == 0:
        assert all(log["r_global"] == 0.0 and log["c_micro"] == 1.0 for log in logs)
        assert e.r_global() == 0.0
    if n == 1:  # node 0 with itself
        assert e.audio_mapping()["beat_hz"] == 10.0


def test_ssgf_step_numbering():
    e = lk.RustSSGFEngine()
    first = e.outer_step()
    assert list(first) == STEP_KEYS and first["step"] == 0 and type(first["step"]) is int
    assert [log["step"] for log in e.run(3)] == [1, 2, 3]
    assert e.step_count() == 4
    before = state(e)
    assert e.run(0) == []
    assert same(state(e), before)


def test_ssgf_injected_p_h1():
    e = lk.RustSSGFEngine()
    assert e.set_tcbo_p_h1(0.8) is None
    log = e.outer_step()
    assert (log["tcbo_p_h1"], log["tcbo_gate_open"]) == (0.8, True)
    a = e.audio_mapping()
    assert a["tcbo_gate_open"] is True
    assert a["theurgic_mode"] is (a["r_global"] > 0.95)
    e.set_tcbo_p_h1(NAN)
    log = e.outer_step()
    assert math.isnan(log["tcbo_p_h1"]) and log["tcbo_gate_open"] is False


def test_ssgf_theurgic_mode_with_locked_phases():
    # Identical frequencies, strong coupling and no noise: the phases lock and R passes 0.95.
    n = 4
    e = lk.RustSSGFEngine(omega=[1.0] * n, k=[0.0 if i == j else 400.0 for i in range(n) for j in range(n)], n=n,
                          noise_amp=0.0, n_micro=100)
    e.set_tcbo_p_h1(0.9)
    e.run(5)
    a = e.audio_mapping()
    assert a["r_global"] > 0.95
    assert (a["theurgic_mode"], a["healing_acceleration"]) == (True, 1.75)


def test_ssgf_without_micro_steps_the_phases_stand_still():
    e = lk.RustSSGFEngine(n_micro=0)
    r0 = e.r_global()
    logs = e.run(4)
    assert all(log["r_global"] == r0 for log in logs)
    assert len({log["u_total"] for log in logs}) > 1  # z and the spectrum still move


def test_ssgf_without_learning_rate_the_graph_stands_still():
    logs = lk.RustSSGFEngine(lr_z=0.0).run(4)
    assert len({log["fiedler_value"] for log in logs}) == 1


def test_ssgf_refusal_halves_the_learning_rate():
    # Falling injected p_h1 makes h_rec rise, so the controller refuses from the sixth step on; the
    # steps after a refusal move z at half the rate, which the model reproduces bit for bit.
    e, m = lk.RustSSGFEngine(), M.Engine()
    for s in range(1, 10):
        e.set_tcbo_p_h1(0.72 - 0.5 * s)
        m.tcbo_p_h1 = 0.72 - 0.5 * s
        got, want = e.outer_step(), m.outer_step()
        assert same(got, want), differing(got, want)
        assert got["refusal"] is (s >= 6)
    assert e.audio_mapping()["l16_refusal"] is True


def test_ssgf_non_finite_graph_is_invalid():
    # Deviation: a graph with a non-finite weight is logged invalid (NaN passes the tests as written).
    e = lk.RustSSGFEngine(lr_z=NAN)
    logs = e.run(3)
    assert [log["w_valid"] for log in logs] == [True, False, False]
    assert same(logs, M.Engine(lr_z=NAN).run(3))


@pytest.mark.parametrize("kwargs", [
    {"omega": [NAN] + [1.0] * 15},
    {"omega": [math.inf] + [1.0] * 15},
    {"k": [NAN] * 256},
    {"noise_amp": math.inf},
    {"lr_z": math.inf},
    {"lr_z": -1e6},
])
def test_ssgf_non_finite_inputs_follow_the_model(kwargs):
    assert same(lk.RustSSGFEngine(**kwargs).run(3), M.Engine(**kwargs).run(3))


@pytest.mark.parametrize("n_outer", [U64_MAX, 2**62, 2**40])
def test_ssgf_impossible_run_raises_before_any_step(n_outer):
    e, twin = lk.RustSSGFEngine(), lk.RustSSGFEngine()
    e.outer_step()
    twin.outer_step()
    before = state(e)
    with pytest.raises(MemoryError):
        e.run(n_outer)
    assert same(state(e), before)
    assert same(e.outer_step(), twin.outer_step())


@pytest.mark.parametrize("n_outer", [-1, 2**64])
def test_ssgf_run_count_out_of_range(n_outer):
    with pytest.raises(OverflowError) as e:
        lk.RustSSGFEngine().run(n_outer)
    assert e.value.__notes__ == ["while processing 'n_outer'"]


def test_ssgf_reentry_during_argument_conversion():
    e = lk.RustSSGFEngine()
    seen = []

    class Sneaky:
        def __float__(self):
            for call in (e.outer_step, e.r_global, e.step_count):
                try:
                    call()
                except RuntimeError as err:
                    seen.append(str(err))
            return 0.5

        def __index__(self):
            self.__float__()
            return 2

    e.set_tcbo_p_h1(Sneaky())
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    seen.clear()
    assert len(e.run(Sneaky())) == 2
    assert len(seen) == 3 and e.step_count() == 2


@pytest.fixture
def alarm():
    """Raises KeyboardInterrupt from a timer signal, as Ctrl-C would, after `seconds`."""
    def handler(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)

    def arm(seconds):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("call", ["run", "outer_step"])
def test_ssgf_interrupt_keeps_only_whole_steps(alarm, call):
    # A step is never half-taken; the steps a run finished before Ctrl-C stay taken.
    n_micro = 10 if call == "run" else U64_MAX
    e, twin = lk.RustSSGFEngine(n_micro=n_micro), lk.RustSSGFEngine(n_micro=n_micro)
    alarm(0.2)
    with pytest.raises(KeyboardInterrupt):
        e.run(10**6) if call == "run" else e.outer_step()
    done = e.step_count()
    assert done > 0 if call == "run" else done == 0
    twin.run(done)
    assert same(state(e), state(twin))
    if call == "run":
        assert same(e.run(3), twin.run(3))


L16_ARGS = ([0.1 * i for i in range(16)], 0.5, 0.7, 0.1, 0.2, 0.3, 0.4, 1.0, 0.01)


# Each call changes its object and then builds its result, which takes memory.
@pytest.mark.parametrize("make, call, seen", [
    pytest.param(lk.RustL16Controller, lambda c: c.step(*L16_ARGS), lambda c: c.plv_gate_open(), id="l16-step"),
    pytest.param(lk.RustSSGFEngine, lambda e: e.outer_step(), state, id="ssgf-outer_step"),
])
def test_memory_error_while_building_the_result_changes_nothing(make, call, seen):
    assert_failed_results_change_nothing(make(), make(), call, seen, same)


RUN_UNDER_A_MEMORY_LIMIT = """
import resource
import lumivane_kernel as lk

def mapped():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

n = 300
omega, k = [1.0] * n, [0.0] * (n * n)
before = mapped()
e = lk.RustSSGFEngine(omega=omega, k=k, n=n, n_micro=0, lr_z=float("nan"))  # cheap spectra from step 2
e.outer_step()
engine = mapped() - before
resource.setrlimit(resource.RLIMIT_AS, (mapped() + engine // 2, resource.RLIM_INFINITY))
e.outer_step()
print(len(e.run(3)), e.step_count())
"""


def test_ssgf_run_steps_the_engine_in_place():
    # An engine that can take a step under a memory limit can also run: no second engine is made.
    out = subprocess.run([sys.executable, "-c", RUN_UNDER_A_MEMORY_LIMIT], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["3", "5"]


def test_ssgf_interrupt_in_a_huge_micro_cycle_of_an_empty_graph(alarm):
    e = lk.RustSSGFEngine(omega=[], k=[], n=0, n_micro=U64_MAX)
    alarm(0.2)
    with pytest.raises(KeyboardInterrupt):
        e.outer_step()
    assert e.step_count() == 0


def test_ssgf_interrupt_in_the_first_decomposition_of_a_large_graph(alarm):
    n = 400  # a second or so of Jacobi sweeps in the constructor
    omega, k = [1.0] * n, [0.0 if i == j else 0.1 for i in range(n) for j in range(n)]
    alarm(0.05)
    with pytest.raises(KeyboardInterrupt):
        lk.RustSSGFEngine(omega=omega, k=k, n=n)


# The engine against the model: random seeds, sizes, settings and injected p_h1, step by step.
engine_settings = st.fixed_dictionaries({
    "n": st.integers(0, 16),
    "seed": st.integers(0, U64_MAX),
    "lr_z": st.sampled_from([0.01, 0.0, 0.5, 5.0, -0.3]),
    "n_micro": st.integers(0, 4),
    "noise_amp": st.sampled_from([0.02, 0.0, 1.0, 30.0]),
    "pgbo_enabled": st.booleans(),
})


@st.composite
def engines(draw):
    kw = draw(engine_settings)
    n = kw["n"]
    # Frequencies and couplings from a drawn seed: large graphs stay cheap for the generator.
    rnd = random.Random(draw(st.integers(0, 2**32)))
    spread = draw(st.sampled_from([1.0, 50.0, 300.0]))
    kw["omega"] = [rnd.uniform(-spread, spread) for _ in range(n)]
    if draw(st.booleans()):
        kw["k"] = [rnd.uniform(-2.0, 2.0) for _ in range(n * n)]
    else:
        kw["k"] = [0.0 if i == j else 0.3 for i in range(n) for j in range(n)]
    if n == 16 and draw(st.booleans()):
        del kw["omega"], kw["k"]
    p_h1 = draw(st.lists(st.floats(-1, 2) | st.just(NAN), min_size=1, max_size=8))
    return kw, p_h1


def run_both(kw, p_h1):
    e, m = lk.RustSSGFEngine(**kw), M.Engine(**kw)
    pairs = [(e.audio_mapping(), m.audio_mapping())]
    for p in p_h1:
        e.set_tcbo_p_h1(p)
        m.tcbo_p_h1 = p
        pairs.append((e.outer_step(), m.outer_step()))
        pairs.append((e.audio_mapping(), m.audio_mapping()))
    return pairs


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(engines())
def test_ssgf_matches_the_model_bit_for_bit(case):
    kw, p_h1 = case
    for got, want in run_both(kw, p_h1):
        assert same(got, want), differing(got, want)


@settings(max_examples=50, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(engines())
def test_ssgf_matches_the_model_within_rounding(case):
    kw, p_h1 = case
    for got, want in run_both(kw, p_h1):
        assert close(got, want), {k: (got[k], want[k]) for k in got if not close(got[k], want[k])}


def test_ssgf_default_run_matches_the_model():
    # The full sixteen-node default, long enough for the PGBO gain and the PLV gate to move.
    e, m = lk.RustSSGFEngine(), M.Engine()
    assert same(e.run(12), m.run(12))
    assert same(e.audio_mapping(), m.audio_mapping())
