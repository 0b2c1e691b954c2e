"""Threshold range proofs: prove and verify at 8/16/32/64 bits with 1 and 100 values.

The reference is the published figure of the Bulletproofs library this protocol follows: about
1.15 ms to verify one 64-bit proof on a desktop CPU with its AVX2 backend. There is no Python
implementation to compare against.
"""

import lumivane_kernel as lk
from timing import best  # noqa: E402

REFERENCE_VERIFY_MS = 1.15


def main():
    print(f"{'bits':>4} {'values':>6} {'prove ms':>9} {'verify ms':>10} {'verify / reference':>19}")
    for bits in (8, 16, 32, 64):
        for count in (1, 100):
            values = [1] * count
            proof, commitments = lk.rust_bulletproof_prove_threshold(values, count - 1, bits, b"bench")
            prove = best(lambda: lk.rust_bulletproof_prove_threshold(values, count - 1, bits, b"bench")) * 1e3
            verify = best(lambda: lk.rust_bulletproof_verify_threshold(proof, commitments, count - 1, bits, b"bench")) * 1e3
            print(f"{bits:>4} {count:>6} {prove:>9.3f} {verify:>10.3f} {verify / REFERENCE_VERIFY_MS:>18.2f}x")


if __name__ == "__main__":
    main()
