/*
 * Formats the score and stream-session records as text, and derives a session's visible output and
 * coherence statistics from its recorded tokens and history.
 */
#include "types/score.hpp"

#include <cmath>

#include "common/format.hpp"

namespace lk {

std::string CoherenceScore::repr() const {
  return "CoherenceScore(score=" + fmt_fixed(score, 4) + ", approved=" + fmt_flag(approved) +
         ", h_logical=" + fmt_fixed(h_logical, 4) + ", h_factual=" + fmt_fixed(h_factual, 4) +
         ", warning=" + fmt_flag(warning) + ")";
}

std::string StreamSession::output() const {
  std::size_t end = tokens.size();
  // A halt index that is negative or not below the token count keeps the whole stream; for
  // example, five tokens halted at index 3 give tokens 0 to 2.
  if (halted && halt_index >= 0 && static_cast<std::uint64_t>(halt_index) < end)
    end = static_cast<std::size_t>(halt_index);
  std::string out;
  for (std::size_t i = 0; i < end; ++i) out += tokens[i];
  return out;
}

double StreamSession::avg_coherence() const noexcept {
  if (coherence_history.empty()) return 0.0;
  double sum = -0.0;
  for (double c : coherence_history) sum += c;
  const double mean = sum / static_cast<double>(coherence_history.size());
  // A mean that is NaN reports 0, and any other mean is clamped to [0, 1]; an empty history also
  // gives 0.
  if (std::isnan(mean)) return 0.0;
  if (mean < 0.0) return 0.0;
  if (mean > 1.0) return 1.0;
  return mean;
}

double StreamSession::min_coherence() const noexcept {
  if (coherence_history.empty()) return 0.0;
  double m = INFINITY;
  for (double c : coherence_history)
    if (c <= m) m = c;
  // A minimum below zero is reported as 0, as is an empty history.
  return m > 0.0 ? m : 0.0;
}

std::string StreamSession::repr() const {
  return "StreamSession(tokens=" + std::to_string(tokens.size()) + ", halted=" + fmt_flag(halted) +
         ", avg_coh=" + fmt_fixed(avg_coherence(), 4) + ")";
}

}  // namespace lk
