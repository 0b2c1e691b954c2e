"""A short tour of lumivane_kernel: configuration, a reviewed answer, a supervised stream, a proof."""
import lumivane_kernel as lk


def section(title):
    print(f"\n== {title} ==")


def main():
    print(f"lumivane_kernel {lk.__version__}: {len(lk.__all__) - 1} classes and functions")

    section("configuration")
    cfg = lk.LumivaneConfig(coherence_threshold=0.55, w_logic=0.7, w_fact=0.3)
    print(cfg)
    try:
        lk.LumivaneConfig(w_logic=0.5, w_fact=0.6)
    except ValueError as err:
        print("rejected:", err)

    section("review")
    prompt, answer = "What color is the sky?", "The sky is blue"
    approved, score = lk.RustCoherenceScorer().review(prompt, answer)
    print(f"built-in NLI and fact table: approved={approved}")
    print(score)

    # A stand-in for an NLI model: an answer that negates itself reads as a contradiction.
    def nli(premise, hypothesis):
        return 0.9 if " not " in f" {hypothesis.lower()} " else 0.1

    scorer = lk.RustCoherenceScorer(cfg, nli_callback=nli)
    for text in (answer, "The sky is not blue"):
        approved, score = scorer.review(prompt, text)
        print(f"Python NLI callback, {text!r}: approved={approved}")
        print(f"  {score}")
    print(f"approved answers remembered: {scorer.history_len}")

    section("stream")
    # An answer that drifts off course: its per-token coherence sags, then collapses.
    answer = ["The", " tower", " stands", " in", " Paris", ",", " finished", " in", " 1889", " by", " lunar",
              " engineers"]
    scores = iter([0.96, 0.94, 0.95, 0.93, 0.92, 0.90, 0.86, 0.81, 0.74, 0.66, 0.41, 0.22])
    kernel = lk.RustStreamingKernel()
    session = kernel.stream_tokens(answer, lambda token: next(scores))
    for i, (token, score) in enumerate(zip(session.tokens, session.coherence_history)):
        mark = f"  <- halted: {session.halt_reason}" if session.halted and i == session.halt_index else ""
        print(f"  {i:2} {token!r:12} {score:.2f}{mark}")
    print(session)
    print(f"kept {session.halt_index} of {len(answer)} tokens: {session.output()!r}")
    print(f"avg {session.avg_coherence():.3f}, min {session.min_coherence():.2f}, kernel active: {kernel.is_active}")

    # A token far below the hard limit stops the kernel itself until it is reactivated.
    print(kernel.stream_output(["Paris", " is", " on", " Mars"], lambda token: 0.2 if token == " Mars" else 0.9))
    print("kernel active:", kernel.is_active, "->", kernel.stream_output(["Hello"], lambda token: 0.9))
    kernel.reactivate()
    print("reactivated ->", kernel.stream_output(["Hello", ", world"], lambda token: 0.9))

    section("proof")
    # Three audited samples must add up to at least 100 without revealing any one of them.
    samples, threshold, context = [41, 37, 30], 100, b"audit-2026-12"
    proof, commitments = lk.rust_bulletproof_prove_threshold(samples, threshold, 32, context)
    print(f"proof of sum >= {threshold}: {len(proof)} bytes, {len(commitments)} commitments of 32 bytes")
    print("verifies:", lk.rust_bulletproof_verify_threshold(proof, commitments, threshold, 32, context))
    print("commitments in another order:",
          lk.rust_bulletproof_verify_threshold(proof, commitments[::-1], threshold, 32, context))
    print("claiming a higher threshold:",
          lk.rust_bulletproof_verify_threshold(proof, commitments, threshold + 1, 32, context))
    try:
        lk.rust_bulletproof_prove_threshold(samples, 200, 32, context)
    except ValueError as err:
        print("a false statement cannot be proved:", err)

    section("commitments")
    leaves = [f"event {i}".encode() for i in range(5)]
    root = lk.rust_merkle_root(leaves)
    path = lk.rust_merkle_auth_path(leaves, 3)
    print(f"Merkle root of {len(leaves)} events: {root.hex()}")
    print("event 3 is in the tree:", lk.rust_merkle_walk_path(leaves[3], 3, path) == root)


if __name__ == "__main__":
    main()
