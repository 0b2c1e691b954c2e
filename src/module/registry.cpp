// Every public name, in registration order. Positions not yet built are marked by a comment.
#include "module/registry.hpp"

#include "bind/ref.hpp"
#include "module/types_bind.hpp"

namespace lk::py {

// Word-level signals.
extern PyMethodDef rust_entity_overlap_def, rust_numerical_consistency_def, rust_negation_flip_def,
    rust_traceability_def, rust_word_overlap_def;

void populate(PyObject* m) {
  add(m, "__version__", check(PyUnicode_FromString("0.1.3")).get());  // 1
  add_class(m, "LumivaneConfig", lumivane_config_type);                 // 2
  add_class(m, "CoherenceScore", coherence_score_type);                 // 3
  add_class(m, "StreamSession", stream_session_type);                   // 4
  // 5 RustSafetyKernel
  // 6 RustStreamingKernel
  // 7 RustCoherenceScorer
  // 8 RustUPDEStepper
  // 9 RustSECFunctional
  // 10 RustL16Controller
  // 11 RustTCBOObserver
  // 12 RustTCBOController
  // 13 RustPGBOEngine
  // 14 RustSSGFEngine
  // 15 rust_bulletproof_prove_threshold
  // 16 rust_bulletproof_verify_threshold
  add_function(m, &rust_entity_overlap_def);  // 17
  add_function(m, &rust_numerical_consistency_def);  // 18
  add_function(m, &rust_negation_flip_def);  // 19
  add_function(m, &rust_traceability_def);  // 20
  // 21 rust_trend_drop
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
  // 36 rust_softmax
  // 37 rust_probs_to_divergence
  // 38 rust_probs_to_confidence
  // 39 rust_aggregate_chunk_scores
  // 40 rust_merge_flagged_spans
  // 41 rust_aggregate_chunk_scores_confidence_weighted
  // 42 rust_coverage_from_divergences
  // 43 rust_reduce_claim_attribution
  // 44 rust_lite_score
  // 45 rust_lite_score_batch
  // 46 rust_heuristic_logical_divergence
  // 47 rust_heuristic_factual_divergence
  // 48 rust_conformal_quantile
  // 49 rust_ema_update
  // 50 rust_beta_posterior_mean
  // 51 rust_wilson_score_interval
  // 52 rust_percentile_rank
  // 53 rust_mean
  // 54 rust_standard_normal_quantile
  // 55 rust_sum_f64
  // 56 rust_sum_i64
  // 57 rust_product_f64
  // 58 rust_confusion_counts_threshold
  // 59 PiiScanner
  // 60-69: the safety hooks, rust_aabb_contains ... rust_verify_reality_anchor_mac
}

}  // namespace lk::py
