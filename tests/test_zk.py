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


# Proofs of values [5, 7] >= 10 in 8 bits under context "abc", made by two other provers (the
# second by the reference Bulletproofs prover): (C0, C1, proof).
FIXED_VECTORS = {
    "independent": (
        bytes.fromhex("2096b91002c55305aa8be79d7aaa5cff348711dfc8bc01cd1c66e74c13f04121"),
        bytes.fromhex("30b5f42d9e1411d697706292ebced5f1c169bf1e2078919835388a18c02b9d65"),
        bytes.fromhex(
        "f02618dc2f24fe40df71bcd18e046af0ed40cc846ce1bcf33c965568a029727be0f604833c25c0d8c696829495123041"
        "eab61467e280af5f5be8cd82ec13c7652cba175ba4f849257fa2ee839593d2e4ed15b9b6bcb7541d215d9b068c164567"
        "780ed5c1b2bdc16edb9cd5b3a37d0c6b5aa645c2172d5ac7a1cd0fb934edc946aca36bfe527ed248a970b7b7e64a29b1"
        "0819b046f17d95a7dbb8820d154345060fc650ec121afe75a385adb8af5eff71d7f7be35c2a214223e73adbb51bf8302"
        "63ea4cb416303a49e67384430685bf3e0f45452d1d44aa37768beb6c65b1ba04defe0f94ec9b7eabf55afb6527a0926a"
        "e3aa967d6f0d652efca90bb3e3fa8d362cfa803a43b8d09b6037d9e4c6ebc75d98dc93ef14d8fccaa4a5af2c73f1b631"
        "9409f6fa366693f7853b152054c089ea6cbbd3ecf2d82a280dd4c734ebe806210e34c6c49879c50552947c40d7e147ad"
        "11991f10854248aa11e04c46eac79c18cc14c160e3b6248edd7517331c447891bf0d84018205c39497ee1a3a6d3e597d"
        "8476f6b91884424f5fa954cb6620b4394932449390c4e1679ffd33608f29dd4c44f59d676394d10e2a509a527a0156a8"
        "ea755a28cc656852acd86671f99d8d04348197e81570cae81ef0b8d036384b915a9e755cccc1a586b7dffaaab6f7010e")),
    "reference": (
        bytes.fromhex("44096bdaf57933ecaeee4dd6a36c4d94ff1747e81f6c8f3d5bed6f53ee5abf43"),
        bytes.fromhex("f0f4f2d7cef0c9fd3d613df1ae679f550df1d596954ad045c2d15287ee5ab429"),
        bytes.fromhex(
        "ba817c724be1ca472f09748883e225a0d7e80050aa93f3582cb21c473c1bee6606251ba3b6989012c47478c4049137ce"
        "1afe4aa6cf2dac539d01b8cb4971e204d240a982e8001dc9eb061f7e762af3122ae08bd7af4c7fac197042dae9476a29"
        "e07665621aa4a6860ff27c017c0028e348fd38272f00759bb1f38cf191440635cf56d138eb335e7d585e4d742616f4c0"
        "2a41615772a961647e94eec37e820f093121f9848a24c3e8203e474fe4a866c38e3a8a2240bc27fb671efb5a9234280e"
        "9de4ded61b03c93c5cf0ea13de823c56bc8afb312f48915c482865edd23c090e987caffa790fee388d3565f1d940e1d2"
        "3bf00660e9696f960359baa61e951077d023bb65f2e8cebbabe86d2cdaf2e55da24062c87cb8311f40bf69d3056df427"
        "2e71f3f7923b48f28df2d9fd01faea9fe175032a0424372a505d58650c71484892855783ea9f5bb3e61a12fbf0005550"
        "64bcbd987dd8a34b4444cad8ff10e653a2bafc29fb7fdf0815a61d692978da1d68438d1af70f5d5d656d611021b1556c"
        "b6e395842915fcd7d29f8adc186194ef233d54971a78a542f5e0d530432921123e9718582c669fe4d44bb70acb9c2d1e"
        "17e4e410e5702b73e9a68f242866770cac9e26747a17b7961dfd01424d26c89f796b7a774cad2f94cae03fd8c8e4c904")),
}


@pytest.mark.parametrize("name", FIXED_VECTORS)
def test_fixed_vectors_verify_only_their_statement(name):
    c0, c1, proof = FIXED_VECTORS[name]
    assert verify(proof, [c0, c1], 10, 8, b"abc") is True
    assert verify(proof, [c1, c0], 10, 8, b"abc") is True
    for commitments, threshold, bits, context in [([c0, c1], 9, 8, b"abc"), ([c0, c1], 11, 8, b"abc"),
                                                  ([c0, c1], 10, 8, b""), ([c0, c1], 10, 16, b"abc"),
                                                  ([c0], 10, 8, b"abc"), ([c1], 10, 8, b"abc")]:
        assert verify(proof, commitments, threshold, bits, context) is False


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
