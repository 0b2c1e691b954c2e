/*
 * Scores an answer against a prompt by combining a logical divergence from the NLI backend with a
 * factual divergence, which is one minus the word-set Jaccard of the retrieved context and the
 * answer. When both backends are the built-in ones, the constructor caches the knowledge store.
 * builtin_judgements then lower-cases each text once and shares the answer's words between both
 * judgements; otherwise each backend is called through its interface. review turns the weighted
 * divergences into a score, checks it against the threshold and records approved answers in a
 * bounded history under a mutex.
 */
#include "core/scorer.hpp"

#include <cmath>

#include "common/text.hpp"
#include "common/unit.hpp"

namespace lk::core {

namespace {

// 1 - Jaccard of the context's words and the output's.
double factual_from(const std::optional<std::string>& context, const text::DistinctWords& b) {
  // Missing context, or an empty word set on either side, gives the neutral 0.5. With 4 context
  // words, 4 output words and 2 shared, Jaccard is 2/6, so the divergence is about 0.67.
  if (!context) return 0.5;
  const std::string c = text::to_lower(*context);
  const text::DistinctWords a(c);
  if (a.empty() || b.empty()) return 0.5;
  return clamp_unit(1.0 - jaccard(a.size(), b.size(), a.count_shared(b)));
}

}  // namespace

double sanitize_nli(double d) noexcept { return std::isfinite(d) ? clamp_unit(d) : 0.5; }

double sanitize_unit(double d) noexcept {
  if (std::isnan(d)) return 0.0;
  return clamp_unit(d);  // the clamp also sends -inf to 0 and +inf to 1
}

CoherenceScorer::CoherenceScorer(const LumivaneConfig& config, std::shared_ptr<NliBackend> nli,
                                 std::shared_ptr<GroundTruthStore> knowledge)
    : nli_(std::move(nli)), knowledge_(std::move(knowledge)), config_(config) {
  // Both casts must succeed for the shortcut. Otherwise builtin_knowledge_ stays null and
  // builtin_judgements returns false.
  if (dynamic_cast<const HeuristicNli*>(nli_.get()))
    builtin_knowledge_ = dynamic_cast<const InMemoryKnowledge*>(knowledge_.get());
}

double CoherenceScorer::calculate_factual_divergence(GroundTruthStore& knowledge, std::string_view prompt,
                                                     std::string_view output) {
  const std::optional<std::string> context = knowledge.retrieve_context(prompt);
  if (!context) return 0.5;
  const std::string o = text::to_lower(output);
  return factual_from(context, text::DistinctWords(o));
}

// Built-in backends have no side effects, so doing their work in another order is invisible.
bool CoherenceScorer::builtin_judgements(std::string_view prompt, std::string_view action, double& logical,
                                         double& factual) const {
  if (!builtin_knowledge_) return false;
  const std::string p = text::to_lower(prompt);
  const std::string a = text::to_lower(action);
  const text::DistinctWords action_words(a);
  logical = HeuristicNli::score_lowered(p, a, action_words);
  factual = factual_from(builtin_knowledge_->retrieve_lowered(p), action_words);
  return true;
}

double CoherenceScorer::calculate_logical_divergence(std::string_view prompt, std::string_view text_output) const {
  return sanitize_nli(nli_->score(prompt, text_output));
}

double CoherenceScorer::calculate_factual_divergence(std::string_view prompt, std::string_view text_output) const {
  return calculate_factual_divergence(*knowledge_, prompt, text_output);
}

double CoherenceScorer::compute_divergence(std::string_view prompt, std::string_view action) const {
  double logical, factual;
  if (!builtin_judgements(prompt, action, logical, factual)) {
    logical = nli_->score(prompt, action);
    factual = calculate_factual_divergence(*knowledge_, prompt, action);
  }
  return config_.w_logic * sanitize_nli(logical) + config_.w_fact * factual;
}

std::pair<bool, CoherenceScore> CoherenceScorer::review(std::string_view prompt, std::string_view action) const {
  CoherenceScore s;
  double logical, factual;
  if (!builtin_judgements(prompt, action, logical, factual)) {
    logical = nli_->score(prompt, action);
    factual = calculate_factual_divergence(*knowledge_, prompt, action);
  }
  s.h_logical = sanitize_nli(logical);
  s.h_factual = sanitize_unit(factual);
  // With both weights 0.5, logical 0.2 and factual 0.4, the score is 1 - 0.3 = 0.7. That is
  // approved at threshold 0.6 and warned below a soft limit of 0.8.
  s.score = sanitize_unit(1.0 - (config_.w_logic * s.h_logical + config_.w_fact * s.h_factual));
  if (config_.coherence_threshold <= s.score) {
    remember(action);
    s.approved = true;
    s.warning = config_.soft_limit > s.score;
  }
  return {s.approved, s};
}

void CoherenceScorer::remember(std::string_view action) const {
  // Copy and free outside the lock; the lock covers only the queue itself.
  std::string entry(action);
  std::string dropped;
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    history_.push_back(std::move(entry));
    // Each push drops at most one entry, so the queue stays at history_window once full. dropped
    // is freed when the function returns, after the lock is released.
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
