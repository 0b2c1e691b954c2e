#include "core/scorer.hpp"

#include <cmath>

#include "common/text.hpp"

namespace lk::core {

namespace {

double clamp_unit(double d) noexcept { return d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d); }

}  // namespace

double sanitize_nli(double d) noexcept { return std::isfinite(d) ? clamp_unit(d) : 0.5; }

double sanitize_unit(double d) noexcept {
  if (std::isnan(d)) return 0.0;
  return clamp_unit(d);  // the clamp also sends -inf to 0 and +inf to 1
}

CoherenceScorer::CoherenceScorer(const LumivaneConfig& config, std::shared_ptr<NliBackend> nli,
                                 std::shared_ptr<GroundTruthStore> knowledge)
    : nli_(std::move(nli)), knowledge_(std::move(knowledge)), config_(config) {}

double CoherenceScorer::calculate_factual_divergence(GroundTruthStore& knowledge, std::string_view prompt,
                                                     std::string_view output) {
  const std::optional<std::string> context = knowledge.retrieve_context(prompt);
  if (!context) return 0.5;
  const std::string c = text::to_lower(*context);
  const std::string o = text::to_lower(output);
  const text::DistinctWords a(c);
  const text::DistinctWords b(o);
  if (a.empty() || b.empty()) return 0.5;
  const std::size_t shared = b.count_shared(c);
  const std::size_t all = a.size() + b.size() - shared;
  return clamp_unit(1.0 - static_cast<double>(shared) / static_cast<double>(all));
}

double CoherenceScorer::calculate_logical_divergence(std::string_view prompt, std::string_view text_output) {
  return sanitize_nli(nli_->score(prompt, text_output));
}

double CoherenceScorer::calculate_factual_divergence(std::string_view prompt, std::string_view text_output) {
  return calculate_factual_divergence(*knowledge_, prompt, text_output);
}

double CoherenceScorer::compute_divergence(std::string_view prompt, std::string_view action) {
  const double logical = sanitize_nli(nli_->score(prompt, action));
  const double factual = calculate_factual_divergence(*knowledge_, prompt, action);
  return config_.w_logic * logical + config_.w_fact * factual;
}

std::pair<bool, CoherenceScore> CoherenceScorer::review(std::string_view prompt, std::string_view action) {
  CoherenceScore s;
  s.h_logical = sanitize_nli(nli_->score(prompt, action));
  s.h_factual = sanitize_unit(calculate_factual_divergence(*knowledge_, prompt, action));
  s.score = sanitize_unit(1.0 - (config_.w_logic * s.h_logical + config_.w_fact * s.h_factual));
  if (config_.coherence_threshold <= s.score) {
    remember(action);
    s.approved = true;
    s.warning = config_.soft_limit > s.score;
  }
  return {s.approved, s};
}

void CoherenceScorer::remember(std::string_view action) {
  // Copy and free outside the lock; the lock covers only the queue itself.
  std::string entry(action);
  std::string dropped;
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    history_.push_back(std::move(entry));
    if (history_.size() > config_.history_window) {
      dropped = std::move(history_.front());
      history_.pop_front();
    }
  }
}

std::size_t CoherenceScorer::history_len() const {
  std::lock_guard<std::mutex> lock(history_mutex_);
  return history_.size();
}

}  // namespace lk::core
