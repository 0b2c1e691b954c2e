"""The module object: registration order, class faces and import behaviour."""
import importlib
import sys

import pytest

import lumivane_kernel as lk

CLASSES = [
    "LumivaneConfig", "CoherenceScore", "StreamSession", "RustSafetyKernel", "RustStreamingKernel",
    "RustCoherenceScorer", "RustUPDEStepper", "RustSECFunctional", "RustL16Controller", "RustTCBOObserver",
    "RustTCBOController", "RustPGBOEngine", "RustSSGFEngine", "RustBM25", "PiiScanner",
]


def test_module_attributes():
    assert lk.__version__ == "0.1.3"
    assert lk.__doc__ == ""
    assert lk.__all__[:4] == ["__version__", "LumivaneConfig", "CoherenceScore", "StreamSession"]
    assert len(set(lk.__all__)) == len(lk.__all__)
    for name in lk.__all__:
        assert hasattr(lk, name)


def test_all_follows_the_registration_table():
    table = [
        "__version__", "LumivaneConfig", "CoherenceScore", "StreamSession", "RustSafetyKernel",
        "RustStreamingKernel", "RustCoherenceScorer", "RustUPDEStepper", "RustSECFunctional",
        "RustL16Controller", "RustTCBOObserver", "RustTCBOController", "RustPGBOEngine", "RustSSGFEngine",
        "rust_bulletproof_prove_threshold", "rust_bulletproof_verify_threshold", "rust_entity_overlap",
        "rust_numerical_consistency", "rust_negation_flip", "rust_traceability", "rust_trend_drop",
        "rust_bidirectional_divergence", "rust_injection_verdict", "RustBM25", "rust_sanitizer_score",
        "rust_has_suspicious_unicode", "rust_detect_task_type", "rust_verify_numeric",
        "rust_score_temporal_freshness", "rust_extract_reasoning_steps", "rust_split_sentences",
        "rust_build_chunks", "rust_word_overlap", "rust_eval_arithmetic", "rust_detect_fallacies",
        "rust_softmax", "rust_probs_to_divergence", "rust_probs_to_confidence", "rust_aggregate_chunk_scores",
        "rust_merge_flagged_spans", "rust_aggregate_chunk_scores_confidence_weighted",
        "rust_coverage_from_divergences", "rust_reduce_claim_attribution", "rust_lite_score",
        "rust_lite_score_batch", "rust_heuristic_logical_divergence", "rust_heuristic_factual_divergence",
        "rust_conformal_quantile", "rust_ema_update", "rust_beta_posterior_mean", "rust_wilson_score_interval",
        "rust_percentile_rank", "rust_mean", "rust_standard_normal_quantile", "rust_sum_f64", "rust_sum_i64",
        "rust_product_f64", "rust_confusion_counts_threshold", "PiiScanner", "rust_aabb_contains",
        "rust_sphere_contains", "rust_sphere_intersects_sphere", "rust_sphere_intersects_aabb",
        "rust_two_link_ik", "rust_merkle_root", "rust_merkle_auth_path", "rust_merkle_walk_path",
        "rust_derive_challenge_indices", "rust_verify_reality_anchor_mac",
    ]
    assert len(table) == 69
    assert lk.__all__ == table


@pytest.mark.parametrize("name", CLASSES)
def test_class_face(name):
    cls = getattr(lk, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


EVIDENCE_DOC = ("Evidence is not yet computed on the Rust side; returns None for\n"
                "API compatibility with the Python CoherenceScore dataclass.")


# The properties of each class, in declaration order; a class not named here has none.
PROPERTIES = {
    "CoherenceScore": {"score": None, "approved": None, "h_logical": None, "h_factual": None, "warning": None,
                       "evidence": EVIDENCE_DOC},
    "StreamSession": {"halted": None, "halt_index": None, "halt_reason": None, "tokens": None,
                      "coherence_history": None},
    "RustSafetyKernel": {"is_active": None},
    "RustStreamingKernel": {"is_active": None},
    "RustCoherenceScorer": {"history_len": None, "threshold": None, "soft_limit": None, "use_nli": None},
    "RustTCBOObserver": {"p_h1": None, "is_conscious": None},
    "RustPGBOEngine": {"u_norm": None, "h_frob": None},
}


@pytest.mark.parametrize("name", CLASSES)
def test_properties_in_order_with_their_docs(name):
    # An empty description is no docstring at all, never "".
    cls = getattr(lk, name)
    found = {k: v.__doc__ for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"}
    assert list(found.items()) == list(PROPERTIES.get(name, {}).items())


def test_config_signature_and_doc():
    assert lk.LumivaneConfig.__text_signature__ == (
        "(coherence_threshold=0.6, hard_limit=0.5, soft_limit=0.7, w_logic=0.6, w_fact=0.4, window_size=10, "
        "window_threshold=0.55, trend_window=5, trend_threshold=0.15, history_window=5, deadline_ms=50, "
        "logit_entropy_limit=1.2)")
    assert lk.LumivaneConfig.__doc__ == "Python-visible configuration for the Lumivane Kernel."
    assert lk.LumivaneConfig.from_json.__text_signature__ == "(json)"
    assert lk.LumivaneConfig.from_json.__doc__ == "Construct from JSON string."


@pytest.mark.parametrize("name", ["CoherenceScore", "StreamSession"])
def test_result_records_cannot_be_instantiated(name):
    cls = getattr(lk, name)
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError):
        cls()


def test_instances_have_no_dict():
    cfg = lk.LumivaneConfig()
    with pytest.raises(AttributeError):
        cfg.coherence_threshold
    with pytest.raises(AttributeError):
        cfg.coherence_threshold = 0.5
    with pytest.raises(TypeError):
        len(cfg)


def test_reimport_reuses_the_type_objects():
    cfg_type = lk.LumivaneConfig
    saved = sys.modules.pop("lumivane_kernel")
    try:
        fresh = importlib.import_module("lumivane_kernel")
        assert fresh is not saved
        assert fresh.LumivaneConfig is cfg_type
        assert fresh.__all__ == saved.__all__
    finally:
        sys.modules["lumivane_kernel"] = saved


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(interp, "import lumivane_kernel")
    finally:
        interpreters.destroy(interp)
