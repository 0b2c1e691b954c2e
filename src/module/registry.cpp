// Every public name, in registration order. Positions not yet built are marked by a comment.
#include "module/registry.hpp"

#include "bind/ref.hpp"
#include "module/types_bind.hpp"

namespace lk::py {

// Safety hooks: rust_aabb_contains ... rust_verify_reality_anchor_mac, added by their own call.
namespace safety_hooks {
void register_all(PyObject* module);
}

// Streaming and safety kernels.
PyTypeObject* safety_kernel_type();
PyTypeObject* streaming_kernel_type();

// Coherence scorer.
PyTypeObject* coherence_scorer_type();

// PII scanner.
PyTypeObject* pii_scanner_type();

// Threshold range proofs.
extern PyMethodDef rust_bulletproof_prove_threshold_def, rust_bulletproof_verify_threshold_def;

// Word-level signals.
extern PyMethodDef rust_entity_overlap_def, rust_numerical_consistency_def, rust_negation_flip_def,
    rust_traceability_def, rust_word_overlap_def;

// Lite divergence heuristics.
extern PyMethodDef rust_lite_score_def, rust_lite_score_batch_def, rust_heuristic_logical_divergence_def,
    rust_heuristic_factual_divergence_def;

// Scoring statistics.
extern PyMethodDef rust_trend_drop_def, rust_softmax_def, rust_probs_to_divergence_def, rust_probs_to_confidence_def,
    rust_aggregate_chunk_scores_def, rust_aggregate_chunk_scores_confidence_weighted_def,
    rust_coverage_from_divergences_def, rust_reduce_claim_attribution_def, rust_conformal_quantile_def,
    rust_ema_update_def, rust_beta_posterior_mean_def, rust_wilson_score_interval_def, rust_percentile_rank_def,
    rust_mean_def, rust_standard_normal_quantile_def, rust_sum_f64_def, rust_sum_i64_def, rust_product_f64_def,
    rust_confusion_counts_threshold_def;

void populate(PyObject* m) {
  add(m, "__version__", check(PyUnicode_FromString("0.1.3")).get());  // 1
  add_class(m, "LumivaneConfig", lumivane_config_type);                 // 2
  add_class(m, "CoherenceScore", coherence_score_type);                 // 3
  add_class(m, "StreamSession", stream_session_type);                   // 4
  add_class(m, "RustSafetyKernel", safety_kernel_type);                 // 5
  add_class(m, "RustStreamingKernel", streaming_kernel_type);           // 6
  add_class(m, "RustCoherenceScorer", coherence_scorer_type);           // 7
  // 8 RustUPDEStepper
  // 9 RustSECFunctional
  // 10 RustL16Controller
  // 11 RustTCBOObserver
  // 12 RustTCBOController
  // 13 RustPGBOEngine
  // 14 RustSSGFEngine
  add_function(m, &rust_bulletproof_prove_threshold_def);  // 15
  add_function(m, &rust_bulletproof_verify_threshold_def);  // 16
  add_function(m, &rust_entity_overlap_def);  // 17
  add_function(m, &rust_numerical_consistency_def);  // 18
  add_function(m, &rust_negation_flip_def);  // 19
  add_function(m, &rust_traceability_def);  // 20
  add_function(m, &rust_trend_drop_def);  // 21
  // 22 rust_bidirectional_divergence
  // 23 rust_injection_verdict
  // 24 RustBM25
  // 25 rust_sanitizer_score
  // 26 rust_has_suspicious_unicode
  // 27 rust_detect_task_type
  // 28 rust_verify_numeric
  // 29 rust_score_temporal_freshness
  // 30 rust_extract_reasoning_steps
  // 31 rust_split_sentences
  // 32 rust_build_chunks
  add_function(m, &rust_word_overlap_def);  // 33
  // 34 rust_eval_arithmetic
  // 35 rust_detect_fallacies
  add_function(m, &rust_softmax_def);  // 36
  add_function(m, &rust_probs_to_divergence_def);  // 37
  add_function(m, &rust_probs_to_confidence_def);  // 38
  add_function(m, &rust_aggregate_chunk_scores_def);  // 39
  // 40 rust_merge_flagged_spans
  add_function(m, &rust_aggregate_chunk_scores_confidence_weighted_def);  // 41
  add_function(m, &rust_coverage_from_divergences_def);  // 42
  add_function(m, &rust_reduce_claim_attribution_def);  // 43
  add_function(m, &rust_lite_score_def);  // 44
  add_function(m, &rust_lite_score_batch_def);  // 45
  add_function(m, &rust_heuristic_logical_divergence_def);  // 46
  add_function(m, &rust_heuristic_factual_divergence_def);  // 47
  add_function(m, &rust_conformal_quantile_def);  // 48
  add_function(m, &rust_ema_update_def);  // 49
  add_function(m, &rust_beta_posterior_mean_def);  // 50
  add_function(m, &rust_wilson_score_interval_def);  // 51
  add_function(m, &rust_percentile_rank_def);  // 52
  add_function(m, &rust_mean_def);  // 53
  add_function(m, &rust_standard_normal_quantile_def);  // 54
  add_function(m, &rust_sum_f64_def);  // 55
  add_function(m, &rust_sum_i64_def);  // 56
  add_function(m, &rust_product_f64_def);  // 57
  add_function(m, &rust_confusion_counts_threshold_def);  // 58
  add_class(m, "PiiScanner", pii_scanner_type);                         // 59
  safety_hooks::register_all(m);                                        // 60-69
}

}  // namespace lk::py
