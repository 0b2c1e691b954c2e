// Prompt-injection screening and the task-type, fallacy and freshness detectors.
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bind/def.hpp"
#include "core/detectors.hpp"
#include "core/injection.hpp"

namespace lk::py {

namespace {

// Docstring for rust_bidirectional_divergence. Its Returns line gives the tuple order built below.
constexpr const char* kDivergenceDoc =
    "Per-claim bidirectional divergence scoring for injection detection.\n"
    "\n"
    "For each claim, computes traceability, entity overlap, and baseline-calibrated\n"
    "divergence against the intent.\n"
    "\n"
    "Args:\n"
    "    claims: List of claim strings.\n"
    "    intent: The original intent string.\n"
    "    forward_scores: NLI scores (intent \u2192 claim) per claim.\n"
    "    reverse_scores: NLI scores (claim \u2192 intent) per claim.\n"
    "    baseline: Expected normal divergence (calibration baseline).\n"
    "\n"
    "Returns:\n"
    "    List of (traceability, entity_match, calibrated_divergence) tuples.";

// Docstring for rust_injection_verdict. Its Args list puts sanitizer_score last, but the binding
// declares it fourth, as the last required parameter before the five defaults, so positional
// callers give it fourth.
constexpr const char* kVerdictDoc =
    "Multi-signal injection verdict per claim.\n"
    "\n"
    "Args:\n"
    "    calibrated_divs: Baseline-calibrated divergences per claim.\n"
    "    traceabilities: Content-word overlap per claim.\n"
    "    entity_matches: Entity Jaccard overlap per claim.\n"
    "    injection_threshold: Combined score threshold.\n"
    "    drift_threshold: Per-claim drift threshold.\n"
    "    injection_claim_threshold: High-divergence + low-trace threshold.\n"
    "    traceability_floor: Below this = fabrication override.\n"
    "    stage1_weight: Weight of sanitizer in combined score.\n"
    "    sanitizer_score: Stage 1 sanitizer score.\n"
    "\n"
    "Returns:\n"
    "    Tuple of (verdicts, injection_risk, combined_score, detected) where\n"
    "    verdicts is a list of (verdict_code, confidence) with 0=grounded, 1=drifted, 2=injected.";

// Each entry converts its core result struct into tuples, vectors and scalars for Python.
// Detectors whose results need no reshaping are returned as they come.
const Binding screening_bindings[] = {
    function("rust_bidirectional_divergence", {"claims", "intent", "forward_scores", "reverse_scores", "baseline"},
             kDivergenceDoc,
             [](const std::vector<Utf8>& claims, const Utf8& intent, const std::vector<double>& forward_scores,
                const std::vector<double>& reverse_scores, double baseline) {
               // The views point into the Utf8 values in `claims`, which live for the whole call.
               const std::vector<std::string_view> views(claims.begin(), claims.end());
               // The claim, forward and reverse lists are passed on as given. This binding does
               // not compare their lengths.
               const auto signals =
                   screening::bidirectional_divergence(views, intent, forward_scores, reverse_scores, baseline);
               std::vector<std::tuple<double, double, double>> out;
               out.reserve(signals.size());
               // One (traceability, entity_match, calibrated_divergence) tuple per signal, in the
               // core's order.
               for (const auto& s : signals) out.emplace_back(s.traceability, s.entity_match, s.calibrated_divergence);
               return out;
             }),
    function(
        "rust_injection_verdict",
        {"calibrated_divs",
         "traceabilities",
         "entity_matches",
         "sanitizer_score",
         {"injection_threshold", 0.7},
         {"drift_threshold", 0.6},
         {"injection_claim_threshold", 0.75},
         {"traceability_floor", 0.15},
         {"stage1_weight", 0.3}},
        kVerdictDoc,
        [](const std::vector<double>& calibrated_divs, const std::vector<double>& traceabilities,
           const std::vector<double>& entity_matches, double sanitizer_score, double injection_threshold,
           double drift_threshold, double injection_claim_threshold, double traceability_floor, double stage1_weight) {
          // The thresholds are set by position, so this order must match the field order of
          // VerdictThresholds. A reordering here would exchange two thresholds without any error.
          const screening::VerdictThresholds t{injection_threshold, drift_threshold, injection_claim_threshold,
                                               traceability_floor, stage1_weight};
          const auto r =
              screening::injection_verdict(calibrated_divs, traceabilities, entity_matches, sanitizer_score, t);
          std::vector<std::pair<std::uint8_t, double>> verdicts;
          verdicts.reserve(r.verdicts.size());
          // The verdict code is narrowed to uint8, giving the values the docstring names: 0
          // grounded, 1 drifted, 2 injected.
          for (const auto& v : r.verdicts) verdicts.emplace_back(static_cast<std::uint8_t>(v.code), v.confidence);
          // Returned as (verdicts, injection_risk, combined_score, detected), with each verdict a
          // (code, confidence) pair.
          return std::make_tuple(std::move(verdicts), r.injection_risk, r.combined_score, r.detected);
        }),
    function("rust_sanitizer_score", {"text"}, "",
             [](const Utf8& text) {
               // r is not const, so its category list can be moved into the result instead of
               // copied.
               auto r = screening::sanitizer_score(text);
               return std::make_tuple(r.score, std::move(r.categories));
             }),
    function("rust_has_suspicious_unicode", {"text"}, "",
             [](const Utf8& text) { return screening::has_suspicious_unicode(text); }),
    function("rust_detect_task_type", {"prompt", "response"}, "",
             [](const Utf8& prompt, const Utf8& response) { return screening::detect_task_type(prompt, response); }),
    function("rust_score_temporal_freshness", {"text"}, "",
             [](const Utf8& text) {
               // Returned as (claims, freshness_risk, has_claims), with each claim a (text,
               // claim_type, score) tuple.
               const auto r = screening::score_temporal_freshness(text);
               std::vector<std::tuple<std::string_view, std::string_view, double>> claims;
               claims.reserve(r.claims.size());
               for (const auto& c : r.claims) claims.emplace_back(c.text, c.claim_type, c.score);
               return std::make_tuple(std::move(claims), r.freshness_risk, r.has_claims);
             }),
    function("rust_detect_fallacies", {"text"}, "", [](const Utf8& text) { return screening::detect_fallacies(text); }),
};

}  // namespace

}  // namespace lk::py
