#include "core/nli.hpp"

#include <string>

#include "common/text.hpp"

namespace lk::core {

double HeuristicNli::score(std::string_view premise, std::string_view hypothesis) {
  const std::string h = text::to_lower(hypothesis);
  // The phrases win over any overlap, in this order, whatever the premise says.
  if (text::contains(h, "consistent with reality")) return 0.1;
  if (text::contains(h, "opposite is true")) return 0.9;
  if (text::contains(h, "depends on your perspective")) return 0.5;

  const std::string p = text::to_lower(premise);
  const text::DistinctWords premise_words(p);
  if (premise_words.empty()) return 0.5;
  const double overlap =
      static_cast<double>(premise_words.count_shared(h)) / static_cast<double>(premise_words.size());
  double d = 0.5 - 0.3 * overlap;
  if (!(d >= 0.1)) d = 0.1;
  if (d > 0.9) d = 0.9;
  return d;
}

}  // namespace lk::core
