"""Safety hooks: Merkle commitments, challenge derivation, anchor MAC, containment and two-link IK.

Every result is compared with a plain-Python model built on hashlib/hmac/math: byte for byte for
the hashes, bit for bit for the floats.
"""
import collections
import hashlib
import hmac
import math
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import lumivane_kernel as lk
from helpers import ieee_div

PROPS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

HOOKS = [
    ("rust_aabb_contains", "(min_corner, max_corner, point)"),
    ("rust_sphere_contains", "(centre, radius, point)"),
    ("rust_sphere_intersects_sphere", "(c1, r1, c2, r2)"),
    ("rust_sphere_intersects_aabb", "(centre, radius, min_corner, max_corner)"),
    ("rust_two_link_ik", "(l1, l2, base_xy, target_xy, elbow_up)"),
    ("rust_merkle_root", "(leaves)"),
    ("rust_merkle_auth_path", "(leaves, index)"),
    ("rust_merkle_walk_path", "(leaf, index, siblings)"),
    ("rust_derive_challenge_indices", "(seed_material, sample_count, challenge_size)"),
    ("rust_verify_reality_anchor_mac", "(key, canonical_payload, mac_hex)"),
]


# ---- Python models --------------------------------------------------------------------------

def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def next_level(nodes):
    return [node(nodes[i], nodes[i + 1] if i + 1 < len(nodes) else nodes[i]) for i in range(0, len(nodes), 2)]


def ref_root(leaves):
    level = list(leaves)
    while len(level) > 1:
        level = next_level(level)
    return level[0]


def ref_auth_path(leaves, index):
    path, level, h = [], list(leaves), index
    while len(level) > 1:
        path.append(level[h ^ 1] if (h ^ 1) < len(level) else level[h])
        level, h = next_level(level), h >> 1
    return path


def ref_walk(leaf, index, siblings):
    cur = leaf
    for s in siblings:
        cur = node(s, cur) if index & 1 else node(cur, s)
        index >>= 1
    return cur


LABEL = b"solvitra-ai/zk-attestation/challenge-derive/v1"


def ref_pick_challenge(seed, sample_count, challenge_size, budget=None):
    if sample_count == 0:
        raise ValueError("sample_count must be positive")
    out, seen = [], set()
    for c in range(16 * challenge_size if budget is None else budget):
        digest = hmac.new(LABEL, seed + c.to_bytes(8, "big"), hashlib.sha256).digest()
        for w in struct.unpack(">8I", digest):
            if len(out) == challenge_size:
                return out
            if w % sample_count not in seen:
                seen.add(w % sample_count)
                out.append(w % sample_count)
    return out


def ref_mac_ok(key, payload, mac_hex):
    if len(mac_hex.encode()) != 64 or any(ch not in "0123456789abcdefABCDEF" for ch in mac_hex):
        return False
    return hmac.compare_digest(hmac.new(key, payload, hashlib.sha256).digest(), bytes.fromhex(mac_hex))


def dist(a, b):
    dx, dy, dz = a[0] - b[0], a[1] - b[1], a[2] - b[2]
    return math.sqrt((dx * dx + dy * dy) + dz * dz)


def clamp(v, lo, hi):
    return lo if v < lo else (hi if v > hi else v)


def ref_sphere_intersects_aabb(c, r, mn, mx):
    if not all(mn[i] <= mx[i] for i in range(3)):
        return False
    return r >= dist(c, tuple(clamp(c[i], mn[i], mx[i]) for i in range(3)))


def ilogb(x):
    return math.frexp(x)[1] - 1


def ldexp(x, e):
    try:
        return math.ldexp(x, e)
    except OverflowError:
        return math.copysign(INF, x)


def ref_ik(l1, l2, base, target, elbow_up):
    if not (l1 > 0 and math.isfinite(l1) and l2 > 0 and math.isfinite(l2)):
        raise ValueError("link lengths must be positive and finite")
    if not all(math.isfinite(v) for v in (*base, *target)):
        return None
    dx, dy = target[0] - base[0], target[1] - base[1]
    tolerance = 1e-9
    if not all(v == 0 or abs(ilogb(v)) <= 500 for v in (l1, l2, dx, dy)):
        # Out of the exact range: the same arm scaled by a power of two.
        hx, hy = target[0] * 0.5 - base[0] * 0.5, target[1] * 0.5 - base[1] * 0.5
        e = max(ilogb(l1), ilogb(l2))
        for d, h in ((dx, hx), (dy, hy)):
            if not math.isfinite(d):
                e = max(e, ilogb(h) + 1)
            elif d != 0:
                e = max(e, ilogb(d))
        dx = ldexp(dx, -e) if math.isfinite(dx) else ldexp(hx, 1 - e)
        dy = ldexp(dy, -e) if math.isfinite(dy) else ldexp(hy, 1 - e)
        l1, l2, tolerance = ldexp(l1, -e), ldexp(l2, -e), ldexp(1e-9, -e)
    d2 = dx * dx + dy * dy
    reach = math.sqrt(d2)
    if reach > (l1 + l2) + tolerance or (abs(l1 - l2) - tolerance) > reach:
        return None
    ratio = ieee_div((d2 - l1 * l1) - l2 * l2, (l1 + l1) * l2)
    c2 = 1.0 if math.isnan(ratio) else clamp(ratio, -1.0, 1.0)
    under = 1.0 - c2 * c2
    s2 = math.sqrt(under if under > 0.0 else 0.0)
    if not elbow_up:
        s2 = -s2
    return (math.atan2(dy, dx) - math.atan2(l2 * s2, l1 + c2 * l2), math.atan2(s2, c2))


def bits(x):
    # NaN payloads and signs are not part of the result (CPython's atan2 returns its own NaN).
    return None if x is None else tuple("nan" if math.isnan(v) else struct.pack("<d", v) for v in x)


def raises_with_note(exc, match, note):
    """Checks the exception type, message and the 'while processing' note."""
    class _Ctx:
        def __enter__(self):
            self.cm = pytest.raises(exc, match=match)
            self.info = self.cm.__enter__()
            return self.info

        def __exit__(self, *a):
            handled = self.cm.__exit__(*a)
            assert self.info.value.__notes__ == [f"while processing '{note}'"]
            return handled
    return _Ctx()


# ---- registration ---------------------------------------------------------------------------

def test_hooks_are_registered_last_in_order():
    names = [name for name, _ in HOOKS]
    assert lk.__all__[-10:] == names
    for name, sig in HOOKS:
        fn = getattr(lk, name)
        assert fn.__module__ == "lumivane_kernel"
        assert fn.__self__ is lk
        assert fn.__text_signature__ == sig


def test_docstrings():
    assert lk.rust_sphere_intersects_sphere.__doc__ == "Return True when two spheres intersect (centres and radii)."
    assert lk.rust_verify_reality_anchor_mac.__doc__ == (
        "Verify a containment reality-anchor MAC with a fixed-length byte\n"
        "comparison. The Python fallback uses ``hmac.compare_digest``.")
    assert lk.rust_merkle_root.__doc__.startswith("Merkle root of a non-empty sequence of pre-hashed leaves.")
    assert lk.rust_two_link_ik.__doc__.startswith("Analytical inverse kinematics for a planar two-link chain.")


@pytest.mark.parametrize("call, message", [
    (lambda: lk.rust_merkle_root(), "rust_merkle_root() missing 1 required positional argument: 'leaves'"),
    (lambda: lk.rust_merkle_walk_path(b"", 0),
     "rust_merkle_walk_path() missing 1 required positional argument: 'siblings'"),
    (lambda: lk.rust_sphere_contains((0, 0, 0), 1, (0, 0, 0), 4),
     r"rust_sphere_contains\(\) takes 3 positional arguments but 4 were given"),
    (lambda: lk.rust_derive_challenge_indices(b"", 1, 1, seed=b""),
     "rust_derive_challenge_indices() got an unexpected keyword argument 'seed'"),
])
def test_argument_matching(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message.replace("\\", "")


def test_keywords_in_any_order():
    assert lk.rust_merkle_auth_path(index=1, leaves=[b"a", b"b"]) == [b"a"]
    assert lk.rust_two_link_ik(elbow_up=True, target_xy=(2.0, 0.0), base_xy=(0.0, 0.0), l2=1, l1=1) == (0.0, 0.0)


# ---- Merkle commitments ---------------------------------------------------------------------

A, B, C = b"alpha", b"b" * 32, b"\x00\xff" * 20
P, Q = node(A, B), node(C, C)


@pytest.mark.parametrize("leaf", [b"", b"x", b"\x00" * 32, bytes(range(256)) * 3])
def test_single_leaf_is_its_own_root(leaf):
    assert lk.rust_merkle_root([leaf]) == leaf
    assert lk.rust_merkle_auth_path([leaf], 0) == []


def test_small_trees_match_the_layout():
    assert lk.rust_merkle_root([A, B]) == hashlib.sha256(b"\x01" + A + B).digest()
    assert lk.rust_merkle_root([A, B, C]) == node(P, Q)
    assert lk.rust_merkle_auth_path([A, B, C], 2) == [C, P]
    assert lk.rust_merkle_auth_path([A, B, C], 0) == [B, Q]


def test_five_leaves_pair_each_odd_tail_with_itself():
    leaves = [bytes([i]) * 32 for i in range(5)]
    level1 = [node(leaves[0], leaves[1]), node(leaves[2], leaves[3]), node(leaves[4], leaves[4])]
    level2 = [node(level1[0], level1[1]), node(level1[2], level1[2])]
    assert lk.rust_merkle_root(leaves) == node(*level2)
    assert lk.rust_merkle_auth_path(leaves, 4) == [leaves[4], level1[2], level2[0]]
    assert all(len(lk.rust_merkle_auth_path(leaves, i)) == 3 for i in range(5))


@pytest.mark.parametrize("index, siblings, expected", [
    (2, [C, P], node(P, Q)),
    (6, [C, P], node(P, Q)),  # index bits above the path are ignored
    (0, [C, P], node(Q, P)),
    (5, [], C),
])
def test_walk_path(index, siblings, expected):
    assert lk.rust_merkle_walk_path(C, index, siblings) == expected


@PROPS
@given(st.lists(st.binary(max_size=80), min_size=1, max_size=70), st.data())
def test_merkle_matches_the_python_model(leaves, data):
    root = lk.rust_merkle_root(leaves)
    assert root == ref_root(leaves)
    i = data.draw(st.integers(0, len(leaves) - 1))
    path = lk.rust_merkle_auth_path(leaves, i)
    assert path == ref_auth_path(leaves, i)
    assert lk.rust_merkle_walk_path(leaves[i], i, path) == root


@PROPS
@given(st.binary(max_size=70), st.integers(0, 2**64 - 1), st.lists(st.binary(max_size=70), max_size=12))
def test_walk_matches_the_python_model(leaf, index, siblings):
    assert lk.rust_merkle_walk_path(leaf, index, siblings) == ref_walk(leaf, index, siblings)


def test_large_tree():
    leaves = [hashlib.sha256(i.to_bytes(4, "big")).digest() for i in range(1025)]
    root = lk.rust_merkle_root(leaves)
    assert root == ref_root(leaves)
    for i in (0, 511, 1023, 1024):
        path = lk.rust_merkle_auth_path(leaves, i)
        assert len(path) == 11
        assert lk.rust_merkle_walk_path(leaves[i], i, path) == root


class Leaf(collections.abc.Sequence):
    """A non-list sequence of small integers."""
    def __init__(self, data):
        self.data = data

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        return self.data[i]


@pytest.mark.parametrize("form", [bytes, bytearray, list, tuple, Leaf])
def test_byte_string_forms_are_equivalent(form):
    leaves = [A, B, C]
    as_form = [form(x) for x in leaves]
    assert lk.rust_merkle_root(as_form) == lk.rust_merkle_root(leaves)
    assert lk.rust_merkle_auth_path(as_form, 1) == lk.rust_merkle_auth_path(leaves, 1)
    assert lk.rust_merkle_walk_path(form(C), 2, [form(C), form(P)]) == node(P, Q)
    assert lk.rust_derive_challenge_indices(form(A), 97, 12) == lk.rust_derive_challenge_indices(A, 97, 12)
    tag = hmac.new(B, C, hashlib.sha256).hexdigest()
    assert lk.rust_verify_reality_anchor_mac(form(B), form(C), tag) is True


@pytest.mark.parametrize("call, exc, message", [
    (lambda: lk.rust_merkle_root([]), ValueError, "leaves must be non-empty"),
    (lambda: lk.rust_merkle_auth_path([], 0), ValueError, "leaves must be non-empty"),
    (lambda: lk.rust_merkle_auth_path([A, B], 2), ValueError, "index 2 out of range (n=2)"),
    (lambda: lk.rust_merkle_auth_path([A] * 4, 4), ValueError, "index 4 out of range (n=4)"),
    (lambda: lk.rust_merkle_auth_path([A], 2**64 - 1), ValueError, f"index {2**64 - 1} out of range (n=1)"),
])
def test_merkle_value_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call, exc, match, note", [
    # conversion comes before the value checks
    (lambda: lk.rust_merkle_auth_path([], -1), OverflowError, "can't convert negative int to unsigned", "index"),
    (lambda: lk.rust_merkle_auth_path([A], 2**64), OverflowError, "int too big to convert", "index"),
    (lambda: lk.rust_merkle_root("ab"), TypeError, "Can't extract `str` to `Vec`", "leaves"),
    (lambda: lk.rust_merkle_root(["ab"]), TypeError, "Can't extract `str` to `Vec`", "leaves"),
    (lambda: lk.rust_merkle_root([[1, 256]]), OverflowError, "out of range integral type conversion", "leaves"),
    (lambda: lk.rust_merkle_root([[-1]]), OverflowError, "out of range integral type conversion", "leaves"),
    (lambda: lk.rust_merkle_root({b"a"}), TypeError, "'set' object is not an instance of 'Sequence'", "leaves"),
    (lambda: lk.rust_merkle_walk_path("ab", 0, []), TypeError, "Can't extract `str` to `Vec`", "leaf"),
    (lambda: lk.rust_merkle_walk_path(b"", 0.0, []), TypeError, "'float' object cannot be interpreted", "index"),
    (lambda: lk.rust_merkle_walk_path(b"", 0, [b"", 300]), TypeError, "'int' object is not an instance",
     "siblings"),
])
def test_merkle_conversion_errors(call, exc, match, note):
    with raises_with_note(exc, match, note):
        call()


# ---- challenge derivation -------------------------------------------------------------------

@PROPS
@given(st.binary(max_size=64),
       st.one_of(st.integers(1, 300), st.integers(2**31, 2**33), st.just(2**64 - 1)),
       st.integers(0, 40))
def test_challenge_matches_the_python_model(seed, sample_count, challenge_size):
    got = lk.rust_derive_challenge_indices(seed, sample_count, challenge_size)
    assert got == ref_pick_challenge(seed, sample_count, challenge_size)
    assert len(set(got)) == len(got) and all(0 <= i < sample_count for i in got)


def test_challenge_edge_cases():
    assert lk.rust_derive_challenge_indices(b"root", 10, 0) == []
    assert lk.rust_derive_challenge_indices(b"root", 1, 3) == [0]
    first_word = struct.unpack(">I", hmac.new(LABEL, b"root" + bytes(8), hashlib.sha256).digest()[:4])[0]
    assert lk.rust_derive_challenge_indices(b"root", 1000, 1) == [first_word % 1000]
    assert lk.rust_derive_challenge_indices(b"root", 2**64 - 1, 1) == [first_word]
    # an empty seed hashes the counter alone
    assert lk.rust_derive_challenge_indices(b"", 50, 5) == ref_pick_challenge(b"", 50, 5)
    full = lk.rust_derive_challenge_indices(b"root", 10, 10)
    assert sorted(full) == list(range(10)) and full == lk.rust_derive_challenge_indices(b"root", 10, 10)


# Both ways of remembering the indices already drawn: a bitmap over a domain that is small next
# to the request, a hash set that grows many times over a large one.
@pytest.mark.parametrize("sample_count, challenge_size", [
    (100_000, 20_000),
    (3_000_000, 20_000),
    (2**33, 5000),
    (70_000, 69_000),
])
def test_large_challenges_match_the_python_model(sample_count, challenge_size):
    got = lk.rust_derive_challenge_indices(b"large", sample_count, challenge_size)
    assert got == ref_pick_challenge(b"large", sample_count, challenge_size)


@pytest.mark.parametrize("sample_count, challenge_size", [
    (10, 2**64 - 1),   # would reserve and loop for 2**64 entries
    (5, 2**60),        # 16 * challenge_size wraps to 0 without saturation
    (7, 2**62 + 1),
])
def test_huge_challenge_size_returns_every_index(sample_count, challenge_size):
    got = lk.rust_derive_challenge_indices(b"seed", sample_count, challenge_size)
    assert sorted(got) == list(range(sample_count))
    assert got == ref_pick_challenge(b"seed", sample_count, sample_count, budget=10**6)


@pytest.mark.parametrize("challenge_size", [0, 5])
def test_zero_sample_count_is_refused(challenge_size):
    with pytest.raises(ValueError) as info:
        lk.rust_derive_challenge_indices(b"seed", 0, challenge_size)
    assert str(info.value) == "sample_count must be positive"


@pytest.mark.parametrize("args, exc, match, note", [
    ((b"s", -1, 0), OverflowError, "can't convert negative int to unsigned", "sample_count"),
    ((b"s", 0, -1), OverflowError, "can't convert negative int to unsigned", "challenge_size"),
    ((b"s", 0, 2**64), OverflowError, "int too big to convert", "challenge_size"),
    (("s", 0, 0), TypeError, "Can't extract `str` to `Vec`", "seed_material"),
    (([1, 2, 999], 1, 1), OverflowError, "out of range integral type conversion", "seed_material"),
])
def test_challenge_conversion_errors(args, exc, match, note):
    with raises_with_note(exc, match, note):
        lk.rust_derive_challenge_indices(*args)


# ---- anchor MAC -----------------------------------------------------------------------------

@PROPS
@given(st.binary(max_size=150), st.binary(max_size=200))
def test_mac_matches_hmac(key, payload):
    tag = hmac.new(key, payload, hashlib.sha256).hexdigest()
    assert lk.rust_verify_reality_anchor_mac(key, payload, tag) is True
    assert lk.rust_verify_reality_anchor_mac(key, payload, tag.upper()) is True
    flipped = tag[:-1] + ("0" if tag[-1] != "0" else "1")
    assert lk.rust_verify_reality_anchor_mac(key, payload, flipped) is False
    assert lk.rust_verify_reality_anchor_mac(key + b"\x00", payload, tag) is (len(key) < 64)  # zero padding of short keys


@PROPS
@given(st.text(alphabet="0123456789abcdefABCDEFg+- é\x00", min_size=60, max_size=66))
def test_malformed_mac_texts_match_the_model(mac_hex):
    assert lk.rust_verify_reality_anchor_mac(b"k", b"p", mac_hex) is ref_mac_ok(b"k", b"p", mac_hex)


KEY, PAYLOAD = b"anchor-key", b'{"frame": 7}'
TAG = hmac.new(KEY, PAYLOAD, hashlib.sha256).hexdigest()


@pytest.mark.parametrize("mac_hex, expected", [
    (TAG, True),
    (TAG.upper(), True),
    ("".join(ch.upper() if i % 3 else ch for i, ch in enumerate(TAG)), True),
    (TAG[:-1], False),
    (TAG + "0", False),
    (TAG[:10] + "g" + TAG[11:], False),
    ("+" + TAG[1:], False),
    (" " + TAG[1:], False),
    (TAG[:62] + "é", False),           # 64 bytes of UTF-8, not ASCII
    ("é" * 32, False),
    ("", False),
])
def test_mac_text_forms(mac_hex, expected):
    assert lk.rust_verify_reality_anchor_mac(KEY, PAYLOAD, mac_hex) is expected


def test_long_key_equals_its_digest_and_empty_inputs():
    long_key = bytes(range(100))
    tag = hmac.new(long_key, PAYLOAD, hashlib.sha256).hexdigest()
    assert lk.rust_verify_reality_anchor_mac(hashlib.sha256(long_key).digest(), PAYLOAD, tag) is True
    assert lk.rust_verify_reality_anchor_mac(b"", b"", hmac.new(b"", b"", hashlib.sha256).hexdigest()) is True


@pytest.mark.parametrize("args, exc, match, note", [
    ((KEY, PAYLOAD, TAG.encode()), TypeError, "'bytes' object is not an instance of 'str'", "mac_hex"),
    (("key", PAYLOAD, TAG), TypeError, "Can't extract `str` to `Vec`", "key"),
    ((KEY, 5, TAG), TypeError, "'int' object is not an instance of 'Sequence'", "canonical_payload"),
    ((KEY, PAYLOAD, "\udc80" * 64), UnicodeEncodeError, "surrogates not allowed", "mac_hex"),
])
def test_mac_conversion_errors(args, exc, match, note):
    with raises_with_note(exc, match, note):
        lk.rust_verify_reality_anchor_mac(*args)


# ---- containment ----------------------------------------------------------------------------

NAN, INF = math.nan, math.inf
O, ONE = (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)


@pytest.mark.parametrize("fn, args, expected", [
    (lk.rust_aabb_contains, (O, ONE, ONE), True),
    (lk.rust_aabb_contains, (O, ONE, O), True),
    (lk.rust_aabb_contains, (O, ONE, (1.0000001, 0, 0)), False),
    (lk.rust_aabb_contains, (ONE, O, (0.5, 0.5, 0.5)), False),
    (lk.rust_aabb_contains, (O, ONE, (0.5, NAN, 0.5)), False),
    (lk.rust_sphere_contains, (O, 1.0, (1, 0, 0)), True),
    (lk.rust_sphere_contains, (O, 0.999, (1, 0, 0)), False),
    (lk.rust_sphere_contains, (O, -1.0, O), False),
    (lk.rust_sphere_contains, (O, NAN, O), False),
    (lk.rust_sphere_intersects_sphere, (O, 1, (2, 0, 0), 1), True),
    (lk.rust_sphere_intersects_sphere, (O, 1, (2, 0, 0), 0.999), False),
    (lk.rust_sphere_intersects_sphere, ((INF, 0, 0), INF, (INF, 0, 0), 1), False),  # inf - inf is NaN
    (lk.rust_sphere_intersects_aabb, ((2, 0.5, 0.5), 1, O, ONE), True),
    (lk.rust_sphere_intersects_aabb, ((2, 0.5, 0.5), 0.999, O, ONE), False),
    (lk.rust_sphere_intersects_aabb, ((0.5, 0.5, 0.5), 0, O, ONE), True),
    (lk.rust_sphere_intersects_aabb, ((NAN, 0.5, 0.5), 10, O, ONE), False),
    # an inverted or NaN box meets nothing
    (lk.rust_sphere_intersects_aabb, ((0.5, 0.5, 0.5), 100, ONE, O), False),
    (lk.rust_sphere_intersects_aabb, ((0.5, 0.5, 0.5), 100, (0, 0, 1), (1, 1, 0)), False),
    (lk.rust_sphere_intersects_aabb, ((0.5, 0.5, 0.5), 100, (0, NAN, 0), ONE), False),
    (lk.rust_sphere_intersects_aabb, ((0.5, 0.5, 0.5), 100, O, (1, 1, NAN)), False),
])
def test_containment_cases(fn, args, expected):
    assert fn(*args) is expected


coord = st.floats(allow_nan=True, allow_infinity=True, width=64)
small = st.floats(-4, 4)
point = st.tuples(st.one_of(small, coord), st.one_of(small, coord), st.one_of(small, coord))


@PROPS
@given(point, point, point, st.one_of(small, coord))
def test_containment_matches_the_formulas(a, b, p, r):
    assert lk.rust_aabb_contains(a, b, p) is all(a[i] <= p[i] <= b[i] for i in range(3))
    assert lk.rust_sphere_contains(a, r, p) is (r >= dist(a, p))
    assert lk.rust_sphere_intersects_sphere(a, r, p, r) is ((r + r) >= dist(a, p))
    assert lk.rust_sphere_intersects_aabb(p, r, a, b) is ref_sphere_intersects_aabb(p, r, a, b)
    lo = tuple(min(a[i], b[i]) if not (math.isnan(a[i]) or math.isnan(b[i])) else 0.0 for i in range(3))
    hi = tuple(max(a[i], b[i]) if not (math.isnan(a[i]) or math.isnan(b[i])) else 1.0 for i in range(3))
    assert lk.rust_sphere_intersects_aabb(p, r, lo, hi) is ref_sphere_intersects_aabb(p, r, lo, hi)


Point3 = collections.namedtuple("Point3", "x y z")


def test_coordinate_forms():
    assert lk.rust_sphere_contains(Point3(0, 0, 0), 1, (np.float64(0.5), 0, 0)) is True
    assert lk.rust_two_link_ik(1, 1, (0, 0), (2, 0), np.bool_(True)) == (0.0, 0.0)


@pytest.mark.parametrize("call, exc, match, note", [
    (lambda: lk.rust_sphere_contains([0, 0, 0], 1, O), TypeError, "'list' object is not an instance of 'tuple'",
     "centre"),
    (lambda: lk.rust_aabb_contains(O, ONE, (0, 0)), ValueError, "expected tuple of length 3, but got tuple of length 2",
     "point"),
    (lambda: lk.rust_sphere_intersects_aabb(O, "1", O, ONE), TypeError, "must be real number, not str", "radius"),
    (lambda: lk.rust_sphere_intersects_sphere(O, 1, (0, 0, "x"), 1), TypeError, "must be real number", "c2"),
    (lambda: lk.rust_two_link_ik(1, 1, (0, 0, 0), (1, 1), True), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "base_xy"),
    (lambda: lk.rust_two_link_ik(1, 1, (0, 0), (1, 1), 1), TypeError, "'int' object is not an instance of 'bool'",
     "elbow_up"),
    # conversion wins over the length check
    (lambda: lk.rust_two_link_ik(0, 1, (0, 0), [1, 1], True), TypeError, "'list' object is not an instance",
     "target_xy"),
])
def test_geometry_conversion_errors(call, exc, match, note):
    with raises_with_note(exc, match, note):
        call()


# ---- two-link IK ----------------------------------------------------------------------------

@pytest.mark.parametrize("l1, l2, target, up, expected", [
    (1, 1, (2, 0), True, (0.0, 0.0)),
    (1, 1, (2 + 2e-9, 0), True, None),
    (1, 1, (2 + 5e-10, 0), True, (0.0, 0.0)),
    (1, 1, (0, 0), True, (0.0, math.pi)),
    (1, 1, (0, 0), False, (0.0, -math.pi)),
    (1, 1, (1, 1), True, (0.0, math.pi / 2)),
    (1, 1, (1, 1), False, (math.pi / 2, -math.pi / 2)),
    (2, 0.5, (1, 0), True, None),
    (1, 1, (2, 0), False, (0.0, -0.0)),  # the lower branch of a straight arm keeps s2 = -0.0
    # the second link vanishes when the arm is scaled: straight, not NaN
    (2.0 ** 126, 2.1015228422647686e-286, (0, 2.0 ** 126), False, (math.pi / 2, 0.0)),
])
def test_ik_cases(l1, l2, target, up, expected):
    got = lk.rust_two_link_ik(l1, l2, (0, 0), target, up)
    assert bits(got) == bits(ref_ik(l1, l2, (0, 0), target, up))
    if expected is None:
        assert got is None
    else:
        assert got == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("l1, l2", [(0, 1), (1, 0), (-1, 1), (1, NAN), (INF, 1), (1, -INF), (-0.0, 1)])
def test_ik_rejects_bad_lengths(l1, l2):
    with pytest.raises(ValueError) as info:
        lk.rust_two_link_ik(l1, l2, (0, 0), (1, 0), True)
    assert str(info.value) == "link lengths must be positive and finite"
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("base, target", [
    ((NAN, 0), (1, 0)), ((0, INF), (1, 0)), ((0, 0), (-INF, 0)), ((0, 0), (1, NAN)),
])
def test_ik_non_finite_points_have_no_solution(base, target):
    assert lk.rust_two_link_ik(1, 1, base, target, True) is None


length = st.one_of(st.floats(1e-3, 1e3), st.floats(min_value=5e-324, max_value=1.7e308))
plane = st.one_of(st.floats(-5, 5), st.floats(allow_nan=True, allow_infinity=True))


@PROPS
@given(length, length, st.tuples(plane, plane), st.tuples(plane, plane), st.booleans())
def test_ik_matches_the_formulas_bit_for_bit(l1, l2, base, target, up):
    got = lk.rust_two_link_ik(l1, l2, base, target, up)
    assert bits(got) == bits(ref_ik(l1, l2, base, target, up))
    if got is not None:
        assert not any(map(math.isnan, got))


# Arms whose squares overflow or underflow are solved as the same arm at unit scale.
@pytest.mark.parametrize("scale", [2.0 ** -1070, 2.0 ** -1000, 2.0 ** -520, 2.0 ** 520, 2.0 ** 1000, 2.0 ** 1023])
@pytest.mark.parametrize("l1, l2, base, target, up", [
    (1, 1, (0, 0), (1, 1), True),
    (1, 1, (0, 0), (1, 1), False),
    (1, 1, (0, 0), (0, 0), True),
    (1.5, 1, (0, 0), (-1, 1.25), False),
    (1, 1, (-1, 0), (1, 0), True),  # at 2**1023 the difference of the coordinates overflows
])
def test_ik_is_scale_free_outside_the_exact_range(scale, l1, l2, base, target, up):
    scaled = [v * scale for v in (l1, l2, *base, *target)]
    got = lk.rust_two_link_ik(scaled[0], scaled[1], tuple(scaled[2:4]), tuple(scaled[4:6]), up)
    assert bits(got) == bits(lk.rust_two_link_ik(l1, l2, base, target, up))


@pytest.mark.parametrize("size", [1e-200, 1e308])
@pytest.mark.parametrize("base, target, up, expected", [
    ((0, 0), (1, 1), True, (0.0, math.pi / 2)),
    ((-1, 0), (1, 0), False, (0.0, 0.0)),
    ((0.5, 0.5), (0.5, 0.5), False, (0.0, -math.pi)),
])
def test_ik_with_extreme_magnitudes(size, base, target, up, expected):
    got = lk.rust_two_link_ik(size, size, tuple(v * size for v in base), tuple(v * size for v in target), up)
    assert got == pytest.approx(expected, abs=1e-7)


def test_ik_reach_tolerance_stays_absolute():
    # Any target within 1e-9 of a tiny arm's reach is solved, as at every other scale.
    assert lk.rust_two_link_ik(1e-200, 0.5e-200, (0, 0), (0.25e-200, 0), True) == (0.0, math.pi)
    assert lk.rust_two_link_ik(1e308, 0.5e308, (0, 0), (0.25e308, 0), True) is None


@PROPS
@given(st.floats(0.1, 3), st.floats(0.1, 3), st.floats(0, 2 * math.pi), st.floats(0.05, 3.1), st.booleans())
def test_ik_reaches_the_target(l1, l2, a1, a2, up):
    a2 = a2 if up else -a2
    target = (l1 * math.cos(a1) + l2 * math.cos(a1 + a2), l1 * math.sin(a1) + l2 * math.sin(a1 + a2))
    t1, t2 = lk.rust_two_link_ik(l1, l2, (0.0, 0.0), target, up)
    reached = (l1 * math.cos(t1) + l2 * math.cos(t1 + t2), l1 * math.sin(t1) + l2 * math.sin(t1 + t2))
    assert reached == pytest.approx(target, abs=1e-6)
    assert (t2 >= 0) if up else (t2 <= 0)
