"""Phase-oscillator models: UPDE stepper, SEC functional, TCBO observer and controller, PGBO engine.

Each class is compared bit for bit with the pure-Python model in oscillator_model.py.
"""
import contextlib
import math
import re
import signal
import struct
import time
from collections.abc import Sequence

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import lumivane_kernel as lk
import oscillator_model as om
from helpers import assert_failed_results_change_nothing, call_with_failing_allocation, ticking_interrupt

NAN, INF = math.nan, math.inf
U64_MAX = 2**64 - 1


def float_bits(xs):
    """The bit patterns, so that a NaN's sign shows."""
    return [struct.pack("<d", x).hex() for x in xs]


def same(a, b):
    """Equal values and key orders; floats compare by repr, so NaN matches NaN and -0.0 only -0.0."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return type(b) is float and repr(a) == repr(b)
    return type(a) is type(b) and a == b


@contextlib.contextmanager
def interrupt_after(delay):
    """A real signal after `delay` seconds whose handler raises KeyboardInterrupt, as Ctrl-C does.

    The module never releases the interpreter lock, so only a signal (not a thread) can reach a
    running call.
    """
    def handler(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def interrupted(call, delay=0.2):
    """Runs a call that would not end on its own and interrupts it."""
    with interrupt_after(delay), pytest.raises(KeyboardInterrupt):
        call()


class Reentrant(Sequence):
    """A sequence whose item access first calls `hook` (which re-enters the object under test)."""

    def __init__(self, items, hook):
        self.items, self.hook = list(items), hook

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        self.hook()
        return self.items[i]


def spread(n=16, step=0.37):
    return [step * k for k in range(n)]


def even(n):
    return [om.TWO_PI * k / n for k in range(n)]


finite = st.floats(-50.0, 50.0, allow_nan=False)
anything = st.floats(allow_nan=True, allow_infinity=True)


# ---- class faces -----------------------------------------------------------------------------

@pytest.mark.parametrize("cls, signature, doc", [
    ("RustUPDEStepper", "(dt=0.01, field_pressure=0.1, noise_amplitude=0.05)",
     "UPDE Kuramoto integrator for 16-layer ORVL phase dynamics."),
    ("RustSECFunctional", "(lambda_omega=0.1, lambda_entropy=0.01)", "SEC Lyapunov functional for coherence scoring."),
    ("RustTCBOObserver", "(n=16, tau_h1=0.72, beta=8.0, window_size=50)", "TCBO boundary observer."),
    ("RustTCBOController", "(tau_h1=0.72, kp=0.8, ki=0.2, kappa_max=5.0)",
     "TCBO PI controller for gap-junction coupling."),
    ("RustPGBOEngine", "(n=16, alpha=0.5, kappa=0.3, u_cap=10.0, traceless=False)",
     "PGBO Phase\u2192Geometry Bridge Operator engine."),
])
def test_class_signature_and_doc(cls, signature, doc):
    c = getattr(lk, cls)
    assert c.__text_signature__ == signature
    assert c.__doc__ == doc


@pytest.mark.parametrize("cls, method, signature, doc", [
    ("RustUPDEStepper", "run", "($self, theta, n_steps)",
     "Advance by n_steps. Returns dict with theta, dtheta_dt, t, r_global, step_count."),
    ("RustUPDEStepper", "create_state", "(theta)", "Create initial state with given phases."),
    ("RustUPDEStepper", "random_state", "()", "Create random initial state."),
    ("RustSECFunctional", "evaluate", "($self, theta, theta_prev=None, dt=0.01)", "Evaluate the full SEC functional."),
    ("RustSECFunctional", "update_coupling", "($self, knm_flat)",
     "Update coupling matrix (e.g. when SSGF geometry changes W).\n\n"
     "Accepts a flat 16\u00d716 row-major array (256 elements)."),
    ("RustSECFunctional", "critical_coupling", "($self)", "Critical coupling K_c estimate."),
    ("RustTCBOObserver", "push", "($self, theta)", "Push a phase vector without computing."),
    ("RustTCBOObserver", "compute", "($self)", "Force computation of p_h1."),
    ("RustTCBOObserver", "push_and_compute", "($self, theta, force)", "Push a phase vector and compute p_h1."),
    ("RustTCBOObserver", "reset", "($self)", None),
    ("RustTCBOController", "step", "($self, p_h1, current_kappa, dt)", "Execute one PI step. Returns new kappa."),
    ("RustTCBOController", "reset", "($self)", None),
    ("RustTCBOController", "is_gate_open", "($self, p_h1=None)", "Check if boundary gate is open."),
    ("RustPGBOEngine", "compute", "($self, theta, dt)",
     "Compute PGBO from current phases. Returns dict with u_mu, h_munu, u_norm, h_frob."),
    ("RustPGBOEngine", "set_boundary_potential", "($self, a_mu)", "Set boundary injection potential (L10 handle)."),
    ("RustPGBOEngine", "reset", "($self)", None),
])
def test_method_signature_and_doc(cls, method, signature, doc):
    m = getattr(getattr(lk, cls), method)
    assert m.__text_signature__ == signature
    assert m.__doc__ == doc


@pytest.mark.parametrize("call, text", [
    (lambda: lk.RustUPDEStepper().run([0.0] * 16),
     "RustUPDEStepper.run() missing 1 required positional argument: 'n_steps'"),
    (lambda: lk.RustSECFunctional(0.1, 0.01, 3),
     "RustSECFunctional.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: lk.RustTCBOObserver().push_and_compute([0.0]),
     "RustTCBOObserver.push_and_compute() missing 1 required positional argument: 'force'"),
    (lambda: lk.RustTCBOController().is_gate_open(p=0.5),
     "RustTCBOController.is_gate_open() got an unexpected keyword argument 'p'"),
    (lambda: lk.RustUPDEStepper.random_state(1),
     "RustUPDEStepper.random_state() takes 0 positional arguments but 1 was given"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
        call()


# ---- UPDE ------------------------------------------------------------------------------------

def recover_seed(t0, t1, matches):
    """The clock reading in [t0, t1] that seeded the generator: the first candidate that fits."""
    for seed in range(t0, t1 + 1):
        if matches(seed):
            return seed
    raise AssertionError("no nanosecond reading in the bracket reproduces the draw")


def bracketed_stepper(dt, fp, na, probe):
    """A stepper and a model generator at the same position, found through one step from `probe`."""
    t0 = time.time_ns()
    stepper = lk.RustUPDEStepper(dt, fp, na)
    t1 = time.time_ns()
    first = stepper.run(probe, 1)
    sine0 = [math.sin(probe[j] - probe[0]) for j in range(16)]
    s = math.sqrt(dt)

    def matches(seed):
        z = om.XorShift64(seed).normal()
        return om.upde_step_phase(probe, 0, sine0, z, dt, fp, na, s)[1] == first["theta"][0]

    seed = recover_seed(t0, t1, lambda c: matches(c) and same(om.upde_run(om.XorShift64(c), probe, 1, dt, fp, na),
                                                                first))
    rng = om.XorShift64(seed)
    om.upde_run(rng, probe, 1, dt, fp, na)
    return stepper, rng


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(theta=st.lists(st.floats(-1e3, 1e3), min_size=16, max_size=16),
       dt=st.floats(0.001, 0.1), fp=st.floats(-2.0, 2.0), na=st.floats(0.01, 1.0),
       n_steps=st.integers(1, 4))
def test_upde_matches_model(theta, dt, fp, na, n_steps):
    stepper, rng = bracketed_stepper(dt, fp, na, spread())
    for _ in range(2):  # the generator carries over between calls
        assert same(stepper.run(theta, n_steps), om.upde_run(rng, theta, n_steps, dt, fp, na))


def test_random_state_is_seeded_from_the_clock():
    t0 = time.time_ns()
    r = lk.RustUPDEStepper.random_state()
    t1 = time.time_ns()
    seed = recover_seed(t0, t1, lambda c: om.XorShift64(c).next_f64() * om.TWO_PI == r["theta"][0])
    assert same(r, om.upde_random_state(om.XorShift64(seed)))
    assert all(0.0 <= x < om.TWO_PI for x in r["theta"])
    assert r["dtheta_dt"] == [0.0] * 16 and r["t"] == 0.0 and r["step_count"] == 0


@pytest.mark.parametrize("theta", [[1.0, NAN, 9.0], [], spread(16), [INF] * 16])
def test_upde_zero_steps_returns_the_phases_as_given(theta):
    out = lk.RustUPDEStepper().run(theta, 0)
    assert same(out, om.upde_state(theta))
    assert list(out) == ["theta", "dtheta_dt", "t", "r_global", "step_count"]


def test_create_state():
    assert same(lk.RustUPDEStepper.create_state([]),
                {"theta": [], "dtheta_dt": [], "t": 0.0, "r_global": 0.0, "step_count": 0})
    assert lk.RustUPDEStepper.create_state([0.0] * 16)["r_global"] == 1.0
    assert 0 < lk.RustUPDEStepper.create_state([0.0, om.PI])["r_global"] < 1e-16
    assert lk.RustUPDEStepper.create_state([2.5] * 7)["r_global"] <= 1.0


@pytest.mark.parametrize("theta, n_steps, message", [
    ([0.0] * 15, 1, "theta length mismatch"),
    ([0.0] * 17, 3, "theta length mismatch"),
    (spread()[:7] + [INF] + spread()[8:], 1, "input theta contains NaN or Inf"),
    ([NAN] * 16, 2, "input theta contains NaN or Inf"),
])
def test_upde_step_errors(theta, n_steps, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lk.RustUPDEStepper().run(theta, n_steps)


# Parameters with which no step can be finite are refused when the stepper is built.
@pytest.mark.parametrize("kwargs, message", [
    ({"dt": NAN}, "dt must be finite and >= 0"),
    ({"dt": -0.01}, "dt must be finite and >= 0"),
    ({"dt": INF}, "dt must be finite and >= 0"),
    ({"field_pressure": -INF}, "field_pressure must be finite"),
    ({"field_pressure": NAN}, "field_pressure must be finite"),
    ({"noise_amplitude": INF}, "noise_amplitude must be finite"),
])
def test_upde_constructor_refuses_parameters_without_a_finite_step(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lk.RustUPDEStepper(**kwargs)


def test_upde_zero_and_negative_values_that_still_step_are_kept():
    out = lk.RustUPDEStepper(dt=0.0, field_pressure=-3.0, noise_amplitude=-1.0).run(spread(), 2)
    assert out["t"] == 0.0 and out["step_count"] == 2
    assert all(math.isfinite(x) for x in out["theta"])


def test_upde_overflowing_step_fails_on_the_next_step():
    stepper = lk.RustUPDEStepper(dt=1e308, noise_amplitude=0.0)
    assert any(math.isnan(x) for x in stepper.run(spread(), 1)["theta"])
    with pytest.raises(ValueError, match="^input theta contains NaN or Inf$"):
        stepper.run(spread(), 2)


def test_upde_overflowing_phase_difference_gives_the_sines_nan():
    # 1e308 - (-1e308) overflows to inf, and -1e308 - 1e308 to -inf: libm gives the same NaN for
    # both, so neither row of the pair may carry the other's NaN negated.
    theta = [1e308, -1e308] + [0.0] * 14
    out = lk.RustUPDEStepper(noise_amplitude=0.0).run(theta, 1)
    model = om.upde_run(om.XorShift64(1), theta, 1, 0.01, 0.1, 0.0)  # no noise: any seed
    assert math.isnan(out["dtheta_dt"][1])
    for key in ["theta", "dtheta_dt"]:
        assert float_bits(out[key]) == float_bits(model[key])
    assert float_bits([out["r_global"]]) == float_bits([model["r_global"]])


def test_upde_free_rotation_without_coupling_pull():
    out = lk.RustUPDEStepper(dt=0.01, field_pressure=0.0, noise_amplitude=0.0).run([0.4] * 16, 1)
    assert out["theta"] == [om.wrap_phase(w * 0.01 + 0.4) for w in om.LAYER_OMEGA]
    assert out["dtheta_dt"] == om.LAYER_OMEGA


def test_upde_time_is_repeated_addition_and_restarts():
    stepper = lk.RustUPDEStepper(dt=0.1)
    out = stepper.run(spread(), 8)
    t = 0.0
    for _ in range(8):
        t += 0.1
    assert out["t"] == t != 8 * 0.1
    assert out["step_count"] == 8
    assert all(0.0 <= x <= om.TWO_PI for x in out["theta"])
    again = stepper.run(out["theta"], 1)
    assert again["t"] == 0.1 and again["step_count"] == 1


@pytest.mark.parametrize("theta, n_steps, exc, text", [
    ("abcdefghijklmnop", 1, TypeError, "Can't extract `str` to `Vec`"),
    ({0.0, 1.0}, 1, TypeError, "'set' object is not an instance of 'Sequence'"),
    (np.zeros(16), 1, TypeError, "'ndarray' object is not an instance of 'Sequence'"),
    ([0.0] * 16, -1, OverflowError, "can't convert negative int to unsigned"),
    ([0.0] * 16, 2**64, OverflowError, "int too big to convert"),
    ([0.0] * 16, 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_upde_argument_conversion(theta, n_steps, exc, text):
    with pytest.raises(exc, match=text) as info:
        lk.RustUPDEStepper().run(theta, n_steps)
    name = "n_steps" if isinstance(theta, list) else "theta"
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_upde_interrupt_leaves_the_generator_where_it_was():
    stepper, rng = bracketed_stepper(0.01, 0.1, 0.05, spread())
    interrupted(lambda: stepper.run(spread(), U64_MAX))
    # The next run draws as if the interrupted one had never started (and the borrow is free).
    assert same(stepper.run(spread(), 3), om.upde_run(rng, spread(), 3, 0.01, 0.1, 0.05))


def test_upde_reentry_during_conversion():
    stepper = lk.RustUPDEStepper()
    theta = Reentrant(spread(), lambda: stepper.run([0.0] * 16, 0))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        stepper.run(theta, 1)


# ---- SEC -------------------------------------------------------------------------------------

SEC_KEYS = ["v", "v_normalised", "r_global", "dv_dt", "coherence_score", "v_coupling", "v_frequency", "v_entropy"]

phase_lists = st.lists(st.floats(-20.0, 20.0), max_size=40)


@settings(max_examples=60, deadline=None)
@given(lambdas=st.tuples(st.floats(-1.0, 1.0), st.floats(-1.0, 1.0)),
       knm=st.none() | st.lists(st.floats(-2.0, 2.0) | st.sampled_from([INF, NAN]), min_size=256, max_size=256),
       calls=st.lists(st.tuples(phase_lists, st.none() | phase_lists, st.floats(-0.1, 1.0) | st.just(NAN)),
                      min_size=1, max_size=4))
def test_sec_matches_model(lambdas, knm, calls):
    native, model = lk.RustSECFunctional(*lambdas), om.SEC(*lambdas)
    if knm is not None:
        native.update_coupling(knm)
        model.update_coupling(knm)
    for theta, prev, dt in calls:
        assert same(native.evaluate(theta, prev, dt), model.evaluate(theta, prev, dt))
    assert native.critical_coupling() == model.critical_coupling() == 96.98004588726975


def test_sec_aligned_phases():
    r = lk.RustSECFunctional().evaluate([0.0] * 16)
    assert list(r) == SEC_KEYS
    assert r["v_coupling"] == 0.0 and r["v_frequency"] == 0.0 and r["dv_dt"] == 0.0
    assert r["v_entropy"] == pytest.approx(0.0057, abs=1e-4)
    assert r["r_global"] == 1.0
    assert 0.99 < r["coherence_score"] < 1.0


def test_sec_evenly_spread_phases():
    r = lk.RustSECFunctional().evaluate(even(16))
    assert r["v_entropy"] == pytest.approx(0.0, abs=1e-15)
    assert r["v_coupling"] == pytest.approx(19.31, abs=0.01)
    assert r["v_normalised"] == pytest.approx(0.318, abs=0.001)


def test_sec_frequency_term():
    f = lk.RustSECFunctional()
    r = f.evaluate(even(16), even(16))
    assert r["v_frequency"] == pytest.approx(6663, abs=1)
    assert r["v_normalised"] == 1.0 and r["coherence_score"] == 0.0
    # dt=0 acts as 1e-12; an omitted dt is 0.01.
    shift = [x + 1e-9 for x in even(16)]
    assert same(lk.RustSECFunctional().evaluate(shift, even(16), 0.0), om.SEC().evaluate(shift, even(16), 1e-12))
    assert same(lk.RustSECFunctional().evaluate(shift, even(16)), om.SEC().evaluate(shift, even(16), 0.01))
    # A shorter previous vector: only the common leading entries.
    r = lk.RustSECFunctional().evaluate([0.0] * 16, [0.0, 0.0])
    assert r["v_frequency"] == 0.1 * (om.LAYER_OMEGA[0] ** 2 + om.LAYER_OMEGA[1] ** 2)


def test_sec_extra_phases_enter_only_entropy_and_order():
    twenty = even(16) + [1.0] * 4
    a, b = lk.RustSECFunctional().evaluate(twenty), lk.RustSECFunctional().evaluate(even(16))
    assert a["v_coupling"] == b["v_coupling"]
    assert a["v_entropy"] != b["v_entropy"]
    assert a["r_global"] == lk.RustUPDEStepper.create_state(twenty)["r_global"]


def test_sec_empty_phases():
    r = lk.RustSECFunctional().evaluate([])
    assert same(r, {"v": 0.0, "v_normalised": 0.0, "r_global": 0.0, "dv_dt": 0.0, "coherence_score": 1.0,
                    "v_coupling": 0.0, "v_frequency": 0.0, "v_entropy": 0.0})


@pytest.mark.parametrize("theta, prev, message", [
    ([0.0, NAN], None, "theta contains NaN or Inf"),
    ([0.0, NAN], [INF], "theta contains NaN or Inf"),
    ([0.0] * 16, [0.0, -INF], "theta_prev contains NaN or Inf"),
])
def test_sec_failed_call_keeps_the_previous_v(theta, prev, message):
    f = lk.RustSECFunctional()
    first = f.evaluate(even(16))
    with pytest.raises(ValueError, match=f"^{message}$"):
        f.evaluate(theta, prev)
    second = f.evaluate([0.0] * 16, None, 0.5)
    assert second["dv_dt"] == (second["v"] - first["v"]) / 0.5


def test_sec_update_coupling():
    f = lk.RustSECFunctional()
    with pytest.raises(ValueError, match="^expected 256 elements, got 255$"):
        f.update_coupling([1.0] * 255)
    assert same(f.evaluate(even(16)), om.SEC().evaluate(even(16)))  # unchanged
    f.update_coupling([0.0] * 256)  # the normaliser drops to 1e-12
    assert f.evaluate([0.0] * 16)["v_normalised"] == 1.0
    assert f.critical_coupling() == 96.98004588726975


def test_sec_interrupt_in_the_entropy_term():
    f, twin = lk.RustSECFunctional(), om.SEC()
    f.evaluate(even(16))
    twin.evaluate(even(16))
    interrupted(lambda: f.evaluate(even(300_000)))
    assert same(f.evaluate([0.0] * 16), twin.evaluate([0.0] * 16))


def test_sec_reentry_during_conversion():
    f = lk.RustSECFunctional()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        f.evaluate(Reentrant([0.0] * 16, f.critical_coupling))


# ---- TCBO observer ---------------------------------------------------------------------------

observer_ops = st.lists(
    st.one_of(
        st.tuples(st.just("push"), st.lists(st.floats(-5.0, 5.0) | st.sampled_from([NAN, INF]), max_size=7)),
        st.tuples(st.just("push_and_compute"), st.lists(st.floats(-5.0, 5.0), max_size=7)),
        st.tuples(st.just("compute"), st.none()),
        st.tuples(st.just("reset"), st.none()),
    ),
    max_size=40)


@settings(max_examples=80, deadline=None)
@given(n=st.integers(0, 6), window=st.integers(0, 6), tau=st.floats(0.0, 1.0), beta=anything, ops=observer_ops)
def test_observer_matches_model(n, window, tau, beta, ops):
    native, model = lk.RustTCBOObserver(n, tau, beta, window), om.TCBOObserver(n, tau, beta, window)
    for op, theta in ops:
        if op == "push":
            assert native.push(theta) is None
            model.push(theta)
        elif op == "push_and_compute":
            assert same(native.push_and_compute(theta, False), model.push_and_compute(theta))
        elif op == "compute":
            assert same(native.compute(), model.compute())
        else:
            native.reset()
            model.reset()
        assert same(native.p_h1, model.p_h1)
        assert native.is_conscious is model.is_conscious


def test_observer_needs_a_full_window():
    o = lk.RustTCBOObserver()
    assert o.compute() == 0.0 and o.is_conscious is False
    for _ in range(51):
        assert o.push_and_compute([0.3] * 16, True) == 0.0
    assert o.push_and_compute([0.3] * 16, False) == 0.5  # all points coincide
    assert o.is_conscious is False
    o.reset()
    assert o.p_h1 == 0.0
    for _ in range(51):
        o.push([0.3] * 16)
    assert o.compute() == 0.0


def test_observer_threshold():
    # p_h1 passes 0.72 only once h1 exceeds ln(0.72/0.28)/8.
    bound = math.log(0.72 / 0.28) / 8
    o = lk.RustTCBOObserver(n=1, window_size=2)
    # Points (2a, a, 0), (0, 2a, a) about their centroid: distances equal, so sigma is 0.
    for x in [0.0, 1.0, 0.0, 5.0]:
        o.push([x])
    p = o.compute()
    sigma_model = om.TCBOObserver(1, 0.72, 8.0, 2)
    for x in [0.0, 1.0, 0.0, 5.0]:
        sigma_model.push([x])
    assert p == sigma_model.compute()
    assert (p > 0.72) == o.is_conscious
    assert 1 / (math.exp(-bound * 8) + 1) == pytest.approx(0.72)


@pytest.mark.parametrize("n, window", [(0, 5), (16, 0)])
def test_observer_without_channels_or_window_never_changes(n, window):
    o = lk.RustTCBOObserver(n=n, window_size=window)
    for t in range(30):
        assert o.push_and_compute(spread(16, 0.1 * t), False) == 0.0


def test_observer_short_vectors_read_zero_channels():
    a, b = lk.RustTCBOObserver(n=4, window_size=3), lk.RustTCBOObserver(n=4, window_size=3)
    for t in range(5):
        a.push([float(t), float(t * t)])
        b.push([float(t), float(t * t), 0.0, 0.0, 99.0])
    assert a.compute() == b.compute() != 0.5


# Sizes that wrap or can never be allocated fail when the observer is built.
@pytest.mark.parametrize("n, window, exc", [
    (16, U64_MAX, OverflowError),
    (16, U64_MAX - 11, OverflowError),
    (16, U64_MAX - 12, MemoryError),
    (2**63, 50, OverflowError),
    (2**62, 50, MemoryError),
])
def test_observer_sizes_are_checked(n, window, exc):
    with pytest.raises(exc):
        lk.RustTCBOObserver(n=n, window_size=window)


@pytest.mark.parametrize("kwargs, exc, text, name", [
    ({"n": -1}, OverflowError, "can't convert negative int to unsigned", "n"),
    ({"window_size": 2**64}, OverflowError, "int too big to convert", "window_size"),
    ({"beta": "8"}, TypeError, "must be real number, not str", "beta"),
])
def test_observer_constructor_conversion(kwargs, exc, text, name):
    with pytest.raises(exc, match=text) as info:
        lk.RustTCBOObserver(**kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_observer_force_is_a_flag():
    o = lk.RustTCBOObserver()
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        o.push_and_compute([0.0], 1)
    assert o.push_and_compute([0.0], np.bool_(True)) == 0.0


def test_observer_interrupt_takes_the_push_back():
    # One vector short of a window: the push completes it, and the computation over 100,000
    # channels (missing ones read as zero) runs long enough to be interrupted.
    o = lk.RustTCBOObserver(n=100_000, window_size=3000)
    for t in range(3001):
        o.push([math.sin(t)])
    interrupted(lambda: o.push_and_compute([1.0], False), 0.1)
    assert o.compute() == 0.0  # one short again, so nothing to compute
    assert o.p_h1 == 0.0


def test_observer_reentry_during_conversion():
    o = lk.RustTCBOObserver()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        o.push(Reentrant([0.0], lambda: o.is_conscious))


@pytest.mark.parametrize("obj, name", [
    (lk.RustTCBOObserver(), "p_h1"), (lk.RustTCBOObserver(), "is_conscious"),
    (lk.RustPGBOEngine(), "u_norm"), (lk.RustPGBOEngine(), "h_frob"),
])
def test_properties_are_read_only(obj, name):
    with pytest.raises(AttributeError, match="^property has no setter$"):
        setattr(obj, name, 1.0)
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(obj, name)


# ---- TCBO controller -------------------------------------------------------------------------

controller_ops = st.lists(
    st.one_of(
        st.tuples(st.just("step"), st.tuples(anything, anything, st.floats(-10.0, 10.0))),
        st.tuples(st.just("gate"), st.none() | anything),
        st.tuples(st.just("reset"), st.none()),
    ),
    max_size=150)


@settings(max_examples=80, deadline=None)
@given(tau=anything, kp=anything, ki=anything, kappa_max=st.floats(0.0, 10.0) | st.just(INF), ops=controller_ops)
def test_controller_matches_model(tau, kp, ki, kappa_max, ops):
    native, model = lk.RustTCBOController(tau, kp, ki, kappa_max), om.TCBOController(tau, kp, ki, kappa_max)
    for op, args in ops:
        if op == "step":
            assert same(native.step(*args), model.step(*args))
        elif op == "gate":
            assert native.is_gate_open(args) is model.is_gate_open(args)
            assert native.is_gate_open() is model.is_gate_open()
        else:
            native.reset()
            model.reset()


def test_controller_steps():
    c = lk.RustTCBOController()
    assert c.step(0.72, 1.0, 0.1) == 1.0
    assert c.step(0.5, 1.0, 0.1) == pytest.approx(1.1804)
    for _ in range(1000):
        assert 0.0 <= c.step(0.0, 4.9, 1.0) <= 5.0
    # The integral stops at 5: one more full shortfall adds only kp * e.
    assert c.step(0.0, 0.0, 1.0) == pytest.approx(0.2 * 5.0 + 0.8 * 0.72)
    assert math.isnan(c.step(0.5, NAN, 0.1))


def test_controller_gate():
    c = lk.RustTCBOController()
    assert c.is_gate_open() is False and c.is_gate_open(None) is False
    assert c.is_gate_open(0.73) is True and c.is_gate_open(0.72) is False
    c.step(0.8, 1.0, 0.1)
    assert c.is_gate_open() is True
    c.reset()
    assert c.is_gate_open() is False


@pytest.mark.parametrize("kappa_max", [-0.1, -INF, NAN])
def test_controller_refuses_a_kappa_max_without_range(kappa_max):
    with pytest.raises(ValueError, match="^kappa_max must be >= 0$"):
        lk.RustTCBOController(kappa_max=kappa_max)


@pytest.mark.parametrize("dt", [NAN, INF, -INF])
def test_controller_non_finite_dt_changes_nothing(dt):
    c, twin = lk.RustTCBOController(), om.TCBOController()
    assert c.step(0.5, 1.0, 0.1) == twin.step(0.5, 1.0, 0.1)
    with pytest.raises(ValueError, match="^dt must be finite$"):
        c.step(0.9, 1.0, dt)
    assert c.is_gate_open() is False  # 0.9 was not recorded
    assert c.step(0.1, 1.0, 0.3) == twin.step(0.1, 1.0, 0.3)  # nor the integral poisoned


def test_controller_reentry_during_conversion():
    c = lk.RustTCBOController()

    class Level:
        def __float__(self):
            c.is_gate_open()
            return 0.5

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$") as info:
        c.step(Level(), 1.0, 0.1)
    assert info.value.__notes__ == ["while processing 'p_h1'"]


# ---- PGBO ------------------------------------------------------------------------------------

pgbo_ops = st.lists(
    st.one_of(
        st.tuples(st.just("compute"), st.tuples(st.lists(finite | st.sampled_from([NAN, INF]), max_size=8),
                                                 st.floats(-0.1, 1.0) | st.just(NAN))),
        st.tuples(st.just("potential"), st.lists(finite, max_size=8)),
        st.tuples(st.just("reset"), st.none()),
    ),
    max_size=12)


@settings(max_examples=80, deadline=None)
@given(n=st.integers(0, 6), alpha=finite, kappa=finite, u_cap=st.floats(0.0, 100.0) | st.just(INF),
       traceless=st.booleans(), ops=pgbo_ops)
def test_pgbo_matches_model(n, alpha, kappa, u_cap, traceless, ops):
    args = (n, alpha, kappa, u_cap, traceless)
    native, model = lk.RustPGBOEngine(*args), om.PGBOEngine(*args)
    for op, values in ops:
        if op == "compute":
            assert same(native.compute(*values), model.compute(*values))
        elif op == "potential":
            native.set_boundary_potential(values)
            model.set_boundary_potential(values)
        else:
            native.reset()
            model.reset()
        assert same(native.u_norm, model.u_norm) and same(native.h_frob, model.h_frob)


def test_pgbo_first_compute_is_zero():
    r = lk.RustPGBOEngine().compute([0.7] * 16, 0.01)
    assert list(r) == ["u_mu", "h_munu", "u_norm", "h_trace", "h_frob"]
    assert r["u_mu"] == [0.0] * 16 and r["h_munu"] == [0.0] * 256
    assert r["u_norm"] == r["h_trace"] == r["h_frob"] == 0.0


def test_pgbo_uniform_step():
    e = lk.RustPGBOEngine()
    e.compute([0.0] * 16, 0.01)
    r = e.compute([0.1] * 16, 0.01)
    assert r["u_mu"] == pytest.approx([2.0] * 16)
    assert r["u_norm"] == pytest.approx(8.0) == e.u_norm
    assert r["h_munu"] == pytest.approx([1.2] * 256)
    assert r["h_trace"] == pytest.approx(19.2) and r["h_frob"] == pytest.approx(19.2) == e.h_frob


def test_pgbo_short_way_across_the_wrap():
    e = lk.RustPGBOEngine(n=1, u_cap=INF)
    e.compute([6.2], 1.0)
    assert e.compute([0.1], 1.0)["u_mu"][0] == pytest.approx(0.1 - 6.2 + om.TWO_PI)


def test_pgbo_zero_dt_is_tiny():
    e = lk.RustPGBOEngine()
    e.compute([0.0] * 16, 0.0)
    assert 9.99 < e.compute([0.1] * 16, 0.0)["u_norm"] < 10.0


def test_pgbo_traceless():
    e = lk.RustPGBOEngine(traceless=True)
    e.compute(spread(), 0.01)
    r = e.compute([x + 0.01 * i * i for i, x in enumerate(spread())], 0.01)
    assert repr(r["h_trace"]) == "0.0"
    assert sum(r["h_munu"][i * 17] for i in range(16)) == pytest.approx(0.0, abs=1e-12)


def test_pgbo_boundary_potential_and_reset():
    e = lk.RustPGBOEngine(u_cap=INF)
    e.set_boundary_potential([1.0] * 20)
    assert e.compute([], 0.01)["u_mu"] == [-0.5] * 16
    e.reset()
    e.set_boundary_potential([2.0])
    assert e.compute([0.3] * 16, 0.01)["u_mu"] == [-1.0] + [0.0] * 15
    e.reset()
    assert same(e.compute([0.3] * 16, 0.01), lk.RustPGBOEngine(u_cap=INF).compute([0.3] * 16, 0.01))


@pytest.mark.parametrize("traceless", [False, True])
def test_pgbo_empty_engine(traceless):
    r = lk.RustPGBOEngine(n=0, traceless=traceless).compute([0.1], 0.01)
    assert same(r, {"u_mu": [], "h_munu": [], "u_norm": -0.0, "h_trace": 0.0 if traceless else -0.0,
                    "h_frob": -0.0})


def result_bits(result):
    """A result's keys in order, each with the bits of its float or of its list of floats."""
    return [(key, struct.pack(f"<{len(v)}d", *v) if isinstance(v, list) else struct.pack("<d", v))
            for key, v in result.items()]


# 4M entries: a few milliseconds in the engine (which checks for signals every 4096 entries), then
# half a second of list building (a check every 64 rows, 64 checks in all).
PGBO_N = 2048
PGBO_PHASES = [[0.001 * i * k for i in range(PGBO_N)] for k in range(1, 3)]


def pgbo_after_one_step():
    e = lk.RustPGBOEngine(PGBO_N)
    e.set_boundary_potential([0.01 * (i % 7) for i in range(PGBO_N)])
    e.compute(PGBO_PHASES[0], 0.01)
    return e


@pytest.fixture(scope="module")
def pgbo_second_step():
    """What an engine that was never interrupted reports for the second step, and its properties."""
    e = pgbo_after_one_step()
    return result_bits(e.compute(PGBO_PHASES[1], 0.01)), float_bits([e.u_norm, e.h_frob])


@pytest.mark.parametrize("failure, where", [
    ("interrupt", 2),  # in the engine's own pass
    ("interrupt", 12),  # early in the list
    ("interrupt", 34),
    ("interrupt", 56),  # late in the list
    ("memory", 0),  # the list of u
    ("memory", 1_000),  # early in the list of h
    ("memory", 1_000_000),  # midway
])
def test_pgbo_failed_compute_takes_no_step(pgbo_second_step, failure, where):
    e = pgbo_after_one_step()
    before = float_bits([e.u_norm, e.h_frob])
    if failure == "interrupt":
        with ticking_interrupt(at=where), pytest.raises(KeyboardInterrupt):
            e.compute(PGBO_PHASES[1], 0.01)
    else:
        failed = call_with_failing_allocation(where, lambda: e.compute(PGBO_PHASES[1], 0.01))
        assert isinstance(failed, MemoryError)
    assert float_bits([e.u_norm, e.h_frob]) == before
    # Again: the velocity comes from the phases before the failed call, bit for bit.
    expected, properties = pgbo_second_step
    assert result_bits(e.compute(PGBO_PHASES[1], 0.01)) == expected
    assert float_bits([e.u_norm, e.h_frob]) == properties


def test_pgbo_unobserved_entries_are_zero():
    # The entries past the shorter phase vector are zero, not the previous call's values again.
    e = lk.RustPGBOEngine(n=4, u_cap=INF)
    e.compute([0.0] * 4, 1.0)
    assert e.compute([0.5] * 4, 1.0)["u_mu"][3] != 0.0
    assert e.compute([1.0, 1.0], 1.0)["u_mu"][2:] == [0.0, 0.0]
    assert e.compute([1.5] * 4, 1.0)["u_mu"][2:] == [0.0, 0.0]


@pytest.mark.parametrize("n, exc, text", [
    (2**32, ValueError, "^n is too large: n \\* n overflows$"),
    (U64_MAX, ValueError, "^n is too large: n \\* n overflows$"),
    (2**31, MemoryError, ""),
    (-1, OverflowError, "can't convert negative int to unsigned"),
])
def test_pgbo_sizes_are_checked(n, exc, text):
    with pytest.raises(exc, match=text):
        lk.RustPGBOEngine(n=n)


def test_pgbo_traceless_is_a_flag():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'") as info:
        lk.RustPGBOEngine(traceless=1)
    assert info.value.__notes__ == ["while processing 'traceless'"]


def test_pgbo_reentry_during_conversion():
    e = lk.RustPGBOEngine()

    class Step:
        def __float__(self):
            return e.u_norm

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        e.compute([0.0] * 16, Step())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        e.set_boundary_potential(Reentrant([1.0], e.reset))


# ---- a result that cannot be built -------------------------------------------------------------

class ModelStepper:
    """The model's stepper, drawing from `rng`."""

    def __init__(self, rng):
        self.rng = rng

    def run(self, theta, n_steps):
        return om.upde_run(self.rng, theta, n_steps, 0.01, 0.1, 0.05)


SPREAD = spread()
SHIFTED = [x * 1.3 + 0.2 for x in SPREAD]
FOUR = [0.3, 2.0, 4.1, 5.5]


def upde_pair():
    stepper, rng = bracketed_stepper(0.01, 0.1, 0.05, SPREAD)
    return stepper, ModelStepper(rng)


def sec_pair():
    pair = lk.RustSECFunctional(), lk.RustSECFunctional()
    for f in pair:
        f.evaluate(SPREAD)
    return pair


def observer_pair():
    pair = lk.RustTCBOObserver(n=4, window_size=3), lk.RustTCBOObserver(n=4, window_size=3)
    for o in pair:
        for t in range(6):
            o.push([math.sin(t * c) for c in range(4)])
    return pair


# Each call changes its object and then builds its result, which takes memory.
@pytest.mark.parametrize("pair, call, seen", [
    pytest.param(upde_pair, lambda s: s.run(SPREAD, 3), lambda s: None, id="upde-run"),
    pytest.param(sec_pair, lambda f: f.evaluate(SHIFTED, SPREAD, 0.01), lambda f: None, id="sec-evaluate"),
    pytest.param(observer_pair, lambda o: o.compute(), lambda o: (o.p_h1, o.is_conscious), id="observer-compute"),
    pytest.param(observer_pair, lambda o: o.push_and_compute(FOUR, False), lambda o: (o.p_h1, o.is_conscious),
                 id="observer-push_and_compute"),
    pytest.param(lambda: (lk.RustTCBOController(), lk.RustTCBOController()), lambda c: c.step(0.2, 1.0, 0.1),
                 lambda c: c.is_gate_open(), id="controller-step"),
])
def test_memory_error_while_building_the_result_changes_nothing(pair, call, seen):
    assert_failed_results_change_nothing(*pair(), call, seen, same)
