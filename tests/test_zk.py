"""Threshold range proofs: round trips, every error and every False case."""
import pytest

import lumivane_kernel as lk

prove = lk.rust_bulletproof_prove_threshold
verify = lk.rust_bulletproof_verify_threshold

PROOF_LENGTH = {8: 480, 16: 544, 32: 608, 64: 672}


@pytest.fixture(scope="module")
def sample():
    proof, commitments = prove([5, 7], 10, 8, b"ctx")
    return proof, commitments


@pytest.mark.parametrize("bits", [8, 16, 32, 64])
@pytest.mark.parametrize("count", [1, 3, 100])
def test_round_trip(bits, count):
    values = [1] * (count - 1) + [2]
    threshold = count  # sum is count + 1: d = 1
    proof, commitments = prove(values, threshold, bits, b"")
    assert type(proof) is bytes and len(proof) == PROOF_LENGTH[bits]
    assert isinstance(commitments, list) and len(commitments) == count
    assert all(type(c) is bytes and len(c) == 32 for c in commitments)
    assert verify(proof, commitments, threshold, bits, b"") is True
    assert verify(proof, commitments[::-1], threshold, bits, b"") is True


def test_documented_statement(sample):
    proof, commitments = sample
    assert verify(proof, commitments, 10, 8, b"ctx") is True
    assert verify(proof_bytes=proof, commitments=commitments, threshold=10, bits=8, context=b"ctx") is True
    assert verify(proof, [bytearray(c) for c in commitments], 10, 8, b"ctx") is True
    assert verify(proof, [list(c) for c in commitments], 10, 8, b"ctx") is True


@pytest.mark.parametrize("change", [
    dict(threshold=9), dict(threshold=11), dict(context=b""), dict(bits=16), dict(drop=True),
    dict(proof_len=481), dict(no_commitments=True), dict(short_commitment=True), dict(not_a_point=True),
    dict(flip_bit=True),
])
def test_false_cases(sample, change):
    proof, commitments = sample
    threshold, bits, context = change.get("threshold", 10), change.get("bits", 8), change.get("context", b"ctx")
    if change.get("drop"):
        commitments = commitments[:1]
    if "proof_len" in change:
        proof = proof + b"\0"
    if change.get("no_commitments"):
        commitments = []
    if change.get("short_commitment"):
        commitments = [commitments[0][:31], commitments[1]]
    if change.get("not_a_point"):
        commitments = [b"\xff" * 32, commitments[1]]
    if change.get("flip_bit"):
        proof = bytes([proof[0] ^ 1]) + proof[1:]
    assert verify(proof, commitments, threshold, bits, context) is False


def test_each_proof_is_randomised_and_fresh_outputs_verify():
    p1, c1 = prove([3], 3, 8, b"x")
    p2, c2 = prove([3], 3, 8, b"x")
    assert p1 != p2 and c1 != c2
    assert verify(p1, c1, 3, 8, b"x") and verify(p2, c2, 3, 8, b"x")
    assert not verify(p1, c2, 3, 8, b"x")


@pytest.mark.parametrize("values, threshold, bits, message", [
    ([1], 0, 12, "bits must be one of 8, 16, 32, 64"),
    ([], 0, 0, "bits must be one of 8, 16, 32, 64"),
    ([], 0, 7, "bits must be one of 8, 16, 32, 64"),
    ([], 0, 8, "values must be non-empty"),
    ([2**64 - 1, 1], 0, 64, "aggregate exceeds u64"),
    ([1], 2, 8, "threshold not met: aggregate < threshold"),
    ([300], 0, 8, "difference exceeds 2^bits"),
])
def test_prove_errors(values, threshold, bits, message):
    with pytest.raises(ValueError) as exc:
        prove(values, threshold, bits, b"")
    assert str(exc.value) == message


def test_difference_fits_a_wider_range():
    proof, commitments = prove([300], 0, 16, b"")
    assert verify(proof, commitments, 0, 16, b"")


@pytest.mark.parametrize("bits", [0, 12, 2**64 - 1])
def test_verify_rejects_bad_bits_even_without_commitments(bits):
    with pytest.raises(ValueError, match="^bits must be one of 8, 16, 32, 64$"):
        verify(b"", [], 0, bits, b"")


@pytest.mark.parametrize("call, exc_type, note", [
    (lambda: prove("12", 0, 8, b""), TypeError, "values"),
    (lambda: prove([-1], 0, 8, b""), OverflowError, "values"),
    (lambda: prove([2**64], 0, 8, b""), OverflowError, "values"),
    (lambda: prove([1], -1, 8, b""), OverflowError, "threshold"),
    (lambda: prove([1], 0, 8.0, b""), TypeError, "bits"),
    (lambda: prove([1], 0, 8, bytearray(b"")), TypeError, "context"),
    (lambda: prove([1], 0, 8, "ctx"), TypeError, "context"),
    (lambda: verify(bytearray(480), [], 0, 8, b""), TypeError, "proof_bytes"),
    (lambda: verify(b"", "ab", 0, 8, b""), TypeError, "commitments"),
    (lambda: verify(b"", ["ab"], 0, 8, b""), TypeError, "commitments"),
    (lambda: verify(b"", [[256]], 0, 8, b""), OverflowError, "commitments"),
    (lambda: verify(b"", [], 0, 8, bytearray()), TypeError, "context"),
])
def test_conversion_failures_come_first(call, exc_type, note):
    with pytest.raises(exc_type) as exc:
        call()
    assert exc.value.__notes__ == [f"while processing '{note}'"]


def test_signatures():
    assert prove.__text_signature__ == "(values, threshold, bits, context)"
    assert verify.__text_signature__ == "(proof_bytes, commitments, threshold, bits, context)"
    assert verify.__doc__.startswith("Verify a [`rust_bulletproof_prove_threshold`] proof.")
