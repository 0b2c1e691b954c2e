/*
 * Scores heuristic natural-language inference. score lower-cases both texts and collects the
 * hypothesis's distinct words. score_lowered then lets stock phrases decide, or otherwise maps the
 * share of premise words repeated onto a divergence.
 */
#include "core/nli.hpp"

#include <string>

#include "common/text.hpp"

namespace lk::core {

double HeuristicNli::score(std::string_view premise, std::string_view hypothesis) {
  const std::string h = text::to_lower(hypothesis);
  return score_lowered(text::to_lower(premise), h, text::DistinctWords(h));
}

double HeuristicNli::score_lowered(std::string_view premise, std::string_view hypothesis,
                                   const text::DistinctWords& hypothesis_words) {
  // The phrases win over any overlap, in this order, whatever the premise says.
  if (text::contains(hypothesis, "consistent with reality")) return 0.1;
  if (text::contains(hypothesis, "opposite is true")) return 0.9;
  if (text::contains(hypothesis, "depends on your perspective")) return 0.5;

  const text::DistinctWords premise_words(premise);
  if (premise_words.empty()) return 0.5;
  const double overlap =
      static_cast<double>(premise_words.count_shared(hypothesis_words)) / static_cast<double>(premise_words.size());
  // Overlap 0 gives 0.5 and full overlap gives 0.2; 2 of 4 premise words repeated give 0.35. The
  // lower test is written to turn a NaN into 0.1.
  double d = 0.5 - 0.3 * overlap;
  if (!(d >= 0.1)) d = 0.1;
  if (d > 0.9) d = 0.9;
  return d;
}

}  // namespace lk::core
