"""Safety hooks against plain-Python versions of the same layouts (hashlib, hmac, math).

Merkle roots over 32-byte leaves, hashing throughput against `openssl speed` on 64-byte blocks,
challenge derivation and the anchor MAC check against hmac-based Python, and the geometry per call.
"""
import hashlib
import hmac
import re
import shutil
import subprocess

import lumivane_kernel as lk
from timing import best, header, reference, row  # noqa: E402

ref = reference("test_hooks")  # the models the tests check the module against


# ---- Python versions ----------------------------------------------------------------------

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
        assert lk.rust_merkle_root(leaves) == ref.ref_root(leaves)
        native = best(lambda: lk.rust_merkle_root(leaves))
        python = best(lambda: ref.ref_root(leaves))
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
        assert lk.rust_derive_challenge_indices(seed, n, k) == ref.ref_pick_challenge(seed, n, k)
        native = best(lambda: lk.rust_derive_challenge_indices(seed, n, k))
        python = best(lambda: ref.ref_pick_challenge(seed, n, k))
        row(f"derive (n={n:,}, k={k})", native, python)
    key, payload = b"k" * 32, b'{"frame": 7, "pose": [0.1, 0.2, 0.3]}' * 4
    tag = hmac.new(key, payload, hashlib.sha256).hexdigest()
    assert lk.rust_verify_reality_anchor_mac(key, payload, tag) and ref.ref_mac_ok(key, payload, tag)
    native = best(lambda: lk.rust_verify_reality_anchor_mac(key, payload, tag))
    python = best(lambda: ref.ref_mac_ok(key, payload, tag))
    row("MAC check (good tag)", native, python)


def bench_geometry():
    print("Geometry, per call")
    c, mn, mx, p = (2.0, 0.5, 0.5), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (0.3, 0.4, 0.5)
    cases = [
        ("aabb_contains", lambda: lk.rust_aabb_contains(mn, mx, p),
         lambda: mn[0] <= p[0] <= mx[0] and mn[1] <= p[1] <= mx[1] and mn[2] <= p[2] <= mx[2]),
        ("sphere_contains", lambda: lk.rust_sphere_contains(c, 1.0, p), lambda: 1.0 >= ref.dist(c, p)),
        ("sphere_intersects_sphere", lambda: lk.rust_sphere_intersects_sphere(c, 1.0, p, 0.5),
         lambda: (1.0 + 0.5) >= ref.dist(c, p)),
        ("sphere_intersects_aabb", lambda: lk.rust_sphere_intersects_aabb(c, 1.0, mn, mx),
         lambda: ref.ref_sphere_intersects_aabb(c, 1.0, mn, mx)),
        ("two_link_ik", lambda: lk.rust_two_link_ik(1.0, 0.8, (0.0, 0.0), (1.1, 0.7), True),
         lambda: ref.ref_ik(1.0, 0.8, (0.0, 0.0), (1.1, 0.7), True)),
    ]
    for name, native_fn, python_fn in cases:
        assert native_fn() == python_fn()
        row(name, best(native_fn), best(python_fn))


if __name__ == "__main__":
    header()
    rates, py_rates = bench_merkle()
    bench_throughput(rates, py_rates)
    bench_hmac()
    bench_geometry()
