// Word-level lexical signals between two texts, on whitespace-separated words with their
// punctuation attached.
#pragma once

#include <optional>
#include <string_view>

namespace lk::signals {

// Fraction of the claim's content words that the source contains; 1.0 when the claim has none.
double traceability(std::string_view claim, std::string_view source);

// Exactly one text negated, and at least three non-negation words shared.
bool negation_flip(std::string_view claim, std::string_view source);

// Jaccard of the sets of capitalised word runs ("The Eiffel Tower"); 1.0 when neither text names one.
double entity_overlap(std::string_view a, std::string_view b);

// Jaccard of the lowercased word sets; 0.0 when either is empty.
double word_overlap(std::string_view a, std::string_view b);

// Whether the texts share a number (digit runs with inner "." and ",": "1,000", "3.5", "1.2.3",
// trailing separators dropped); nullopt when either has none.
std::optional<bool> numerical_consistency(std::string_view a, std::string_view b);

}  // namespace lk::signals
