// Lite divergence heuristics: model-free estimates in [0, 1] of how far one text strays from
// another (0.5: nothing to compare).
#pragma once

#include <string_view>

namespace lk::lite {

// Word overlap, length ratio, entity overlap and negation agreement, mixed.
double lite_score(std::string_view premise, std::string_view hypothesis);

// Content vocabulary of the output missing from the context, with negation and entity penalties.
double heuristic_factual_divergence(std::string_view context, std::string_view text_output);

// Three fixed phrases decide at once; otherwise the word-set distance of prompt and output.
double heuristic_logical_divergence(std::string_view text_output, std::string_view prompt);

}  // namespace lk::lite
