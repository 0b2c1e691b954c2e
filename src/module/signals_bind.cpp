// The word-level signals and the lite divergence heuristics.
#include <utility>
#include <vector>

#include "bind/def.hpp"
#include "core/lite.hpp"
#include "core/signals.hpp"

namespace lk::py {

namespace {

// Most entries return the core's result unchanged, passing arguments in the core function's
// parameter order.
const Binding signals_bindings[] = {
    function("rust_entity_overlap", {"text_a", "text_b"}, "Entity overlap between two texts (Jaccard of proper nouns).",
             [](const Utf8& a, const Utf8& b) { return signals::entity_overlap(a, b); }),
    function("rust_numerical_consistency", {"text_a", "text_b"}, "Numerical consistency check between two texts.",
             [](const Utf8& a, const Utf8& b) { return signals::numerical_consistency(a, b); }),
    function("rust_negation_flip", {"claim", "source"}, "Detect negation flip between claim and source.",
             [](const Utf8& claim, const Utf8& source) { return signals::negation_flip(claim, source); }),
    function("rust_traceability", {"claim", "source"}, "Content word traceability (fraction of claim words in source).",
             [](const Utf8& claim, const Utf8& source) { return signals::traceability(claim, source); }),
    function("rust_word_overlap", {"text_a", "text_b"}, "",
             [](const Utf8& a, const Utf8& b) { return signals::word_overlap(a, b); }),
    function("rust_lite_score", {"premise", "hypothesis"}, "",
             [](const Utf8& premise, const Utf8& hypothesis) { return lite::lite_score(premise, hypothesis); }),
    function("rust_lite_score_batch", {"pairs"}, "",
             // Every pair converts before any score is computed.
             [](const std::vector<std::pair<Utf8, Utf8>>& pairs) {
               // One score per pair, in input order. An empty list gives an empty list.
               std::vector<double> scores;
               scores.reserve(pairs.size());
               for (const auto& [premise, hypothesis] : pairs) scores.push_back(lite::lite_score(premise, hypothesis));
               return scores;
             }),
    function("rust_heuristic_logical_divergence", {"text_output", "prompt"}, "",
             [](const Utf8& text_output, const Utf8& prompt) {
               // text_output comes first here, unlike the scorer's calculate_logical_divergence,
               // which takes prompt first. Python callers moving between the two should pass
               // keywords.
               return lite::heuristic_logical_divergence(text_output, prompt);
             }),
    function("rust_heuristic_factual_divergence", {"context", "text_output"}, "",
             [](const Utf8& context, const Utf8& text_output) {
               // Takes the context text directly instead of retrieving it through a knowledge
               // store, with context first and text_output second.
               return lite::heuristic_factual_divergence(context, text_output);
             }),
};

}  // namespace

}  // namespace lk::py
