// The word-level signals and the lite heuristics on two random texts: results in their ranges,
// the symmetric ones symmetric, and lower-casing in small pieces equal to lower-casing whole.
#include <cmath>
#include <string_view>

#include "common/text.hpp"
#include "core/lite.hpp"
#include "core/signals.hpp"
#include "fuzz.hpp"

namespace {

bool unit(double x) { return x >= 0.0 && x <= 1.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view a, b;
  lk::fuzz::split_pair(lk::fuzz::as_text(data, size), a, b);
  if (!lk::fuzz::valid_utf8(a) || !lk::fuzz::valid_utf8(b)) return 0;
  using namespace lk;

  LK_FUZZ_CHECK(unit(signals::traceability(a, b)));
  signals::negation_flip(a, b);
  const double e = signals::entity_overlap(a, b);
  LK_FUZZ_CHECK(unit(e) && e == signals::entity_overlap(b, a));
  const double w = signals::word_overlap(a, b);
  LK_FUZZ_CHECK(unit(w) && w == signals::word_overlap(b, a));
  LK_FUZZ_CHECK(signals::numerical_consistency(a, b) == signals::numerical_consistency(b, a));
  LK_FUZZ_CHECK(unit(lite::lite_score(a, b)));
  LK_FUZZ_CHECK(unit(lite::heuristic_factual_divergence(a, b)));
  LK_FUZZ_CHECK(unit(lite::heuristic_logical_divergence(a, b)));

  const std::string lower = text::to_lower(a);
  LK_FUZZ_CHECK(lk::fuzz::valid_utf8(lower));
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16}})
    LK_FUZZ_CHECK(text::detail::to_lower_in_pieces(a, piece) == lower);
  return 0;
}
