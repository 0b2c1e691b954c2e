// The guard's configuration record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/lumivane_error.hpp"

namespace lk {

struct LumivaneConfig {
  double coherence_threshold = 0.6;
  double hard_limit = 0.5;
  double soft_limit = 0.7;
  double w_logic = 0.6;
  double w_fact = 0.4;
  std::uint64_t window_size = 10;
  double window_threshold = 0.55;
  std::uint64_t trend_window = 5;
  double trend_threshold = 0.15;
  std::uint64_t history_window = 5;
  std::uint64_t deadline_ms = 50;
  double logit_entropy_limit = 1.2;

  // The first rule the record breaks, if any.
  std::optional<LumivaneError> validate() const;

  // Reads a JSON object with all twelve fields (other keys skipped) or a twelve-element array,
  // then validates it. Failures are config errors.
  static LumivaneConfig from_json(std::string_view json);  // throws ValueError

  // Validates; a failure throws ValueError carrying the error's display text.
  void check() const;
};

}  // namespace lk
