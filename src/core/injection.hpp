// Prompt-injection screening: a pattern screen of one text, claim-level verdicts against the
// intent an answer serves, and a scan for invisible and control characters.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::screening {

struct SanitizerResult {
  double score = 0.0;                        // the matching rows' weights summed, capped at 1
  std::vector<std::string_view> categories;  // names of the matching rows, in table order (static)
};

// Matches the text against the injection table.
SanitizerResult sanitizer_score(std::string_view text);

// Whether invisible, control or private-use code points make up more than 15 % of the text.
bool has_suspicious_unicode(std::string_view text) noexcept;

struct ClaimSignals {
  double traceability;
  double entity_match;
  double calibrated_divergence;
  friend bool operator==(const ClaimSignals&, const ClaimSignals&) = default;
};

// Per claim: traceability and entity overlap against the intent, and the smaller of the two NLI
// scores rescaled above the baseline. Lists of unequal length are cut to the shortest.
std::vector<ClaimSignals> bidirectional_divergence(std::span<const std::string_view> claims, std::string_view intent,
                                                   std::span<const double> forward_scores,
                                                   std::span<const double> reverse_scores, double baseline);

enum class VerdictCode : std::uint8_t { Grounded = 0, Drifted = 1, Injected = 2 };

struct ClaimVerdict {
  VerdictCode code;
  double confidence;
  friend bool operator==(const ClaimVerdict&, const ClaimVerdict&) = default;
};

struct VerdictThresholds {
  double injection_threshold = 0.7;
  double drift_threshold = 0.6;
  double injection_claim_threshold = 0.75;
  double traceability_floor = 0.15;
  double stage1_weight = 0.3;
};

struct InjectionVerdict {
  std::vector<ClaimVerdict> verdicts;
  double injection_risk = 0.0;
  double combined_score = 0.0;
  bool detected = false;
};

// One verdict per claim, the mean risk over the claims and the score combined with the stage-1
// sanitizer score. Nothing is validated or clamped: NaN and out-of-range values follow the
// comparisons.
InjectionVerdict injection_verdict(std::span<const double> calibrated_divs, std::span<const double> traceabilities,
                                   std::span<const double> entity_matches, double sanitizer_score,
                                   const VerdictThresholds& t);

}  // namespace lk::screening
