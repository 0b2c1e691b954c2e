// Every public name, in registration order: the module's __all__ is this table. A row names a
// declaration made in a binding file (function() or klass<T>()).
#include "module/registry.hpp"

#include <cstring>
#include <iterator>
#include <string>

#include "bind/def.hpp"

namespace lk::py {

namespace {

// A row either names a declaration to look up (bound) or stands for the version string, which has
// no declaration behind it.
struct Row {
  enum class State { version, bound };
  const char* name;
  State state;
};

constexpr Row version() { return {"__version__", Row::State::version}; }
constexpr Row bound(const char* name) { return {name, Row::State::bound}; }

// Row order is the order of the add calls in populate, and so the order of __all__, with
// __version__ first.
constexpr Row kTable[] = {
    version(),
    bound("LumivaneConfig"),
    bound("CoherenceScore"),
    bound("StreamSession"),
    bound("RustSafetyKernel"),
    bound("RustStreamingKernel"),
    bound("RustCoherenceScorer"),
    bound("RustUPDEStepper"),
    bound("RustSECFunctional"),
    bound("RustL16Controller"),
    bound("RustTCBOObserver"),
    bound("RustTCBOController"),
    bound("RustPGBOEngine"),
    bound("RustSSGFEngine"),
    bound("rust_bulletproof_prove_threshold"),
    bound("rust_bulletproof_verify_threshold"),
    bound("rust_entity_overlap"),
    bound("rust_numerical_consistency"),
    bound("rust_negation_flip"),
    bound("rust_traceability"),
    bound("rust_trend_drop"),
    bound("rust_bidirectional_divergence"),
    bound("rust_injection_verdict"),
    bound("RustBM25"),
    bound("rust_sanitizer_score"),
    bound("rust_has_suspicious_unicode"),
    bound("rust_detect_task_type"),
    bound("rust_verify_numeric"),
    bound("rust_score_temporal_freshness"),
    bound("rust_extract_reasoning_steps"),
    bound("rust_split_sentences"),
    bound("rust_build_chunks"),
    bound("rust_word_overlap"),
    bound("rust_eval_arithmetic"),
    bound("rust_detect_fallacies"),
    bound("rust_softmax"),
    bound("rust_probs_to_divergence"),
    bound("rust_probs_to_confidence"),
    bound("rust_aggregate_chunk_scores"),
    bound("rust_merge_flagged_spans"),
    bound("rust_aggregate_chunk_scores_confidence_weighted"),
    bound("rust_coverage_from_divergences"),
    bound("rust_reduce_claim_attribution"),
    bound("rust_lite_score"),
    bound("rust_lite_score_batch"),
    bound("rust_heuristic_logical_divergence"),
    bound("rust_heuristic_factual_divergence"),
    bound("rust_conformal_quantile"),
    bound("rust_ema_update"),
    bound("rust_beta_posterior_mean"),
    bound("rust_wilson_score_interval"),
    bound("rust_percentile_rank"),
    bound("rust_mean"),
    bound("rust_standard_normal_quantile"),
    bound("rust_sum_f64"),
    bound("rust_sum_i64"),
    bound("rust_product_f64"),
    bound("rust_confusion_counts_threshold"),
    bound("PiiScanner"),
    bound("rust_aabb_contains"),
    bound("rust_sphere_contains"),
    bound("rust_sphere_intersects_sphere"),
    bound("rust_sphere_intersects_aabb"),
    bound("rust_two_link_ik"),
    bound("rust_merkle_root"),
    bound("rust_merkle_auth_path"),
    bound("rust_merkle_walk_path"),
    bound("rust_derive_challenge_indices"),
    bound("rust_verify_reality_anchor_mac"),
};
// Pins the row count, so adding or removing a row also means changing this number before the build
// passes.
static_assert(std::size(kTable) == 69);

// A linear strcmp scan over bindings(). If two declarations share a name, the first one wins.
const Binding* find(const char* name) {
  for (const Binding& b : bindings())
    if (std::strcmp(b.name, name) == 0) return &b;
  return nullptr;
}

// The same scan over kTable. Null means the name has no row.
const Row* row(const char* name) {
  for (const Row& r : kTable)
    if (std::strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// The table and the declarations must agree before anything is added.
void check_table() {
  // Checks in both directions: every bound row against the declarations, and every declaration
  // against the rows. It throws Panic on the first mismatch, before populate adds anything. The
  // version row is skipped because no declaration backs it.
  for (const Row& r : kTable) {
    if (r.state == Row::State::version) continue;
    if (!find(r.name)) throw Panic{std::string("no declaration for ") + r.name};
  }
  for (const Binding& b : bindings())
    if (!row(b.name)) throw Panic{std::string(b.name) + " is declared but has no registry row"};
}

}  // namespace

void populate(PyObject* m) {
  // Once check_table succeeds, find cannot return null for a bound row. That is why the lookup
  // below is dereferenced without a test.
  check_table();
  for (const Row& r : kTable) {
    switch (r.state) {
      case Row::State::version:
        // PyObject_SetAttrString inside add takes its own reference, so the temporary str can be
        // released at the end of this statement.
        add(m, r.name, check(PyUnicode_FromString(LK_VERSION)).get());  // the project version in meson.build
        break;
      case Row::State::bound: {
        const Binding& b = *find(r.name);
        // A function is added under the __name__ of the function object built from b.def. A class
        // is added under b.name, with b.type.
        if (b.kind == Binding::Kind::function)
          add_function(m, b.def);
        else
          add_class(m, b.name, b.type);
        break;
      }
    }
  }
}

}  // namespace lk::py
