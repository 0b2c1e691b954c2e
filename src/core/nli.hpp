// Natural-language-inference judges for the coherence scorer.
#pragma once

#include <string_view>

namespace lk::text {
class DistinctWords;
}

namespace lk::core {

// How far a hypothesis departs from its premise: 0 consistent, 1 contradicted, 0.5 no
// information. Implementations may return values out of range or not finite; the scorer
// sanitises them. May be entered again while a call is running (a callback that reviews).
class NliBackend {
 public:
  virtual ~NliBackend() = default;
  virtual double score(std::string_view premise, std::string_view hypothesis) = 0;
};

// Stock phrases first, then the share of the premise's distinct words that the hypothesis
// repeats. Always in [0.1, 0.9].
class HeuristicNli final : public NliBackend {
 public:
  double score(std::string_view premise, std::string_view hypothesis) override;
  // The same judgement from both texts already lower-cased, and the words of the hypothesis.
  static double score_lowered(std::string_view premise, std::string_view hypothesis,
                              const text::DistinctWords& hypothesis_words);
};

}  // namespace lk::core
