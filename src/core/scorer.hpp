// The coherence scorer: logical divergence from an NLI judge, factual divergence against
// retrieved context, combined into a score that approves or rejects an answer.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/knowledge.hpp"
#include "core/nli.hpp"
#include "types/config.hpp"
#include "types/score.hpp"

namespace lk::core {

// An NLI value: not finite means no information (0.5); otherwise clamped to [0, 1].
double sanitize_nli(double d) noexcept;
// A divergence or score: NaN and -inf give 0, +inf gives 1; otherwise clamped to [0, 1].
double sanitize_unit(double d) noexcept;

// The backends are called without any lock held and may re-enter the scorer (a nested review
// shares it), so scoring is const: only the history changes, under its own mutex. Their
// exceptions pass through untouched; nothing is recorded for a review that did not finish.
class CoherenceScorer {
 public:
  CoherenceScorer(const LumivaneConfig& config, std::shared_ptr<NliBackend> nli,
                  std::shared_ptr<GroundTruthStore> knowledge);

  // Scores the action against the prompt; an approved action joins the history.
  std::pair<bool, CoherenceScore> review(std::string_view prompt, std::string_view action) const;
  // w_logic * logical + w_fact * factual, not clamped.
  double compute_divergence(std::string_view prompt, std::string_view action) const;
  double calculate_logical_divergence(std::string_view prompt, std::string_view text_output) const;
  double calculate_factual_divergence(std::string_view prompt, std::string_view text_output) const;

  // 1 - Jaccard of the word sets of the context retrieved for the prompt and of the output;
  // 0.5 without context or words.
  static double calculate_factual_divergence(GroundTruthStore& knowledge, std::string_view prompt,
                                             std::string_view output);

  double threshold() const noexcept { return config_.coherence_threshold; }
  void set_threshold(double v) noexcept { config_.coherence_threshold = v; }
  double soft_limit() const noexcept { return config_.soft_limit; }
  void set_soft_limit(double v) noexcept { config_.soft_limit = v; }
  std::size_t history_len() const;
  const LumivaneConfig& config() const noexcept { return config_; }

 private:
  void remember(std::string_view action) const;
  // Both judgements at once when both backends are the built-in ones (false otherwise): each
  // text is lower-cased once and the action's words serve both.
  bool builtin_judgements(std::string_view prompt, std::string_view action, double& logical, double& factual) const;

  std::shared_ptr<NliBackend> nli_;
  std::shared_ptr<GroundTruthStore> knowledge_;
  const InMemoryKnowledge* builtin_knowledge_ = nullptr;  // set when both backends are built in
  LumivaneConfig config_;
  mutable std::mutex history_mutex_;
  mutable std::deque<std::string> history_;  // approved actions, oldest first, under history_mutex_
};

}  // namespace lk::core
