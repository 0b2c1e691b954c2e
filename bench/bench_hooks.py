"""Safety hooks against plain-Python versions of the same layouts (hashlib, hmac, math).

Merkle roots over 32-byte leaves, hashing throughput against `openssl speed` on 64-byte blocks,
challenge derivation and the anchor MAC check against hmac-based Python, and the geometry per call.
"""
import hashlib
import hmac
import math
import re
import shutil
import struct
import subprocess
import timeit

import lumivane_kernel as lk


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def row(label, native, python):
    print(f"  {label:<34} native {native * 1e6:12.2f} us   python {python * 1e6:12.2f} us   "
          f"x{python / native:7.1f}")


# ---- Python versions ----------------------------------------------------------------------

def py_merkle_root(leaves):
    level = list(leaves)
    sha = hashlib.sha256
    while len(level) > 1:
        n = len(level)
        level = [sha(b"\x01" + level[i] + (level[i + 1] if i + 1 < n else level[i])).digest()
                 for i in range(0, n, 2)]
    return level[0]


LABEL = b"solvitra-ai/zk-attestation/challenge-derive/v1"


def py_pick_challenge(seed, sample_count, challenge_size):
    out, seen = [], set()
    for c in range(16 * challenge_size):
        digest = hmac.new(LABEL, seed + c.to_bytes(8, "big"), hashlib.sha256).digest()
        for w in struct.unpack(">8I", digest):
            if len(out) == challenge_size:
                return out
            idx = w % sample_count
            if idx not in seen:
                seen.add(idx)
                out.append(idx)
    return out


def py_verify_mac(key, payload, mac_hex):
    try:
        expected = bytes.fromhex(mac_hex)
    except ValueError:
        return False
    if len(expected) != 32:
        return False
    return hmac.compare_digest(hmac.new(key, payload, hashlib.sha256).digest(), expected)


def py_dist(a, b):
    dx, dy, dz = a[0] - b[0], a[1] - b[1], a[2] - b[2]
    return math.sqrt((dx * dx + dy * dy) + dz * dz)


def py_sphere_intersects_aabb(c, r, mn, mx):
    if not (mn[0] <= mx[0] and mn[1] <= mx[1] and mn[2] <= mx[2]):
        return False
    q = tuple(mn[i] if c[i] < mn[i] else (mx[i] if c[i] > mx[i] else c[i]) for i in range(3))
    return r >= py_dist(c, q)


def py_two_link_ik(l1, l2, base, target, elbow_up):
    dx, dy = target[0] - base[0], target[1] - base[1]
    d2 = dx * dx + dy * dy
    reach = math.sqrt(d2)
    if reach > (l1 + l2) + 1e-9 or (abs(l1 - l2) - 1e-9) > reach:
        return None
    c2 = ((d2 - l1 * l1) - l2 * l2) / ((l1 + l1) * l2)
    c2 = -1.0 if c2 < -1.0 else (1.0 if c2 > 1.0 else c2)
    s2 = math.sqrt(max(1.0 - c2 * c2, 0.0))
    if not elbow_up:
        s2 = -s2
    return (math.atan2(dy, dx) - math.atan2(l2 * s2, l1 + c2 * l2), math.atan2(s2, c2))


# ---- runs ---------------------------------------------------------------------------------

def node_count(n):
    total = 0
    while n > 1:
        n = (n + 1) // 2
        total += n
    return total


def openssl_sha256_64():
    """Hashes per second of `openssl speed -bytes 64 sha256`, or None without the CLI."""
    exe = shutil.which("openssl")
    if not exe:
        return None
    try:
        out = subprocess.run([exe, "speed", "-seconds", "2", "-bytes", "64", "sha256"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    m = re.search(r"^sha256\s+([\d.]+)k", out, re.M)
    return float(m.group(1)) * 1000 / 64 if m else None


def bench_merkle():
    print("Merkle root over 32-byte leaves (node = SHA-256(0x01 || left || right))")
    rates, py_rates = {}, {}
    for n in (2, 1_000, 100_000, 1_000_000):
        leaves = [hashlib.sha256(i.to_bytes(8, "big")).digest() for i in range(n)]
        assert lk.rust_merkle_root(leaves) == py_merkle_root(leaves)
        number = max(1, 20_000 // n)
        repeat = 3 if n >= 100_000 else 5
        native = best(lambda: lk.rust_merkle_root(leaves), number, repeat)
        python = best(lambda: py_merkle_root(leaves), number, repeat)
        row(f"n = {n:,}", native, python)
        rates[n] = node_count(n) / native
        py_rates[n] = node_count(n) / python
    return rates, py_rates


def bench_throughput(rates, py_rates):
    print("Node hashing throughput (65-byte messages, list conversion included)")
    limit = openssl_sha256_64()
    for n in (100_000, 1_000_000):
        print(f"  n = {n:>9,}: {rates[n] / 1e6:6.2f} M nodes/s", end="")
        if limit:
            print(f"   openssl speed sha256 64 B: {limit / 1e6:6.2f} M hashes/s   ratio {rates[n] / limit:5.2f}")
            # Python pays the same compression per node, so this bounds any speed-up over it.
            print(f"    ceiling over Python at that hash rate: x{limit / py_rates[n]:.1f}")
        else:
            print("   (openssl CLI not found)")


def bench_hmac():
    print("Challenge derivation and anchor MAC")
    seed = hashlib.sha256(b"root").digest()
    for n, k in ((1_000_000, 16), (1_000_000, 256), (64, 64)):
        assert lk.rust_derive_challenge_indices(seed, n, k) == py_pick_challenge(seed, n, k)
        native = best(lambda: lk.rust_derive_challenge_indices(seed, n, k), 200)
        python = best(lambda: py_pick_challenge(seed, n, k), 20)
        row(f"derive (n={n:,}, k={k})", native, python)
    key, payload = b"k" * 32, b'{"frame": 7, "pose": [0.1, 0.2, 0.3]}' * 4
    tag = hmac.new(key, payload, hashlib.sha256).hexdigest()
    assert lk.rust_verify_reality_anchor_mac(key, payload, tag) and py_verify_mac(key, payload, tag)
    native = best(lambda: lk.rust_verify_reality_anchor_mac(key, payload, tag), 20_000)
    python = best(lambda: py_verify_mac(key, payload, tag), 20_000)
    row("MAC check (good tag)", native, python)


def bench_geometry():
    print("Geometry, per call")
    c, mn, mx, p = (2.0, 0.5, 0.5), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (0.3, 0.4, 0.5)
    cases = [
        ("aabb_contains", lambda: lk.rust_aabb_contains(mn, mx, p),
         lambda: mn[0] <= p[0] <= mx[0] and mn[1] <= p[1] <= mx[1] and mn[2] <= p[2] <= mx[2]),
        ("sphere_contains", lambda: lk.rust_sphere_contains(c, 1.0, p), lambda: 1.0 >= py_dist(c, p)),
        ("sphere_intersects_sphere", lambda: lk.rust_sphere_intersects_sphere(c, 1.0, p, 0.5),
         lambda: (1.0 + 0.5) >= py_dist(c, p)),
        ("sphere_intersects_aabb", lambda: lk.rust_sphere_intersects_aabb(c, 1.0, mn, mx),
         lambda: py_sphere_intersects_aabb(c, 1.0, mn, mx)),
        ("two_link_ik", lambda: lk.rust_two_link_ik(1.0, 0.8, (0.0, 0.0), (1.1, 0.7), True),
         lambda: py_two_link_ik(1.0, 0.8, (0.0, 0.0), (1.1, 0.7), True)),
    ]
    for name, native_fn, python_fn in cases:
        assert native_fn() == python_fn()
        row(name, best(native_fn, 100_000), best(python_fn, 100_000))


if __name__ == "__main__":
    rates, py_rates = bench_merkle()
    bench_throughput(rates, py_rates)
    bench_hmac()
    bench_geometry()
