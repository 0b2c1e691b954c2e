// Task-type, fallacy and temporal-freshness detectors: fixed keyword rules and pattern tables.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace lk::screening {

// "dialogue", "summarization", "rag", "fact_check", "qa" or "default" (static text). Only the
// byte length of the response is used.
std::string_view detect_task_type(std::string_view prompt, std::string_view response);

// (fallacy name, matched text): every match of each table row, grouped by row in table order,
// each group in text order. The texts are views into `text`, the names static.
std::vector<std::pair<std::string_view, std::string_view>> detect_fallacies(std::string_view text);

struct TemporalClaim {
  std::string_view text;        // a view into the scanned text
  std::string_view claim_type;  // static
  double score;
  friend bool operator==(const TemporalClaim&, const TemporalClaim&) = default;
};

struct Freshness {
  std::vector<TemporalClaim> claims;  // positions, statistics, current references, records
  double freshness_risk = 0.0;        // the highest score, 0 without claims
  bool has_claims = false;
};

Freshness score_temporal_freshness(std::string_view text);

}  // namespace lk::screening
