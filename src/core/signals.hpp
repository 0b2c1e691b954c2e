// Word-level lexical signals between two texts, on whitespace-separated words with their
// punctuation attached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace lk::signals {

using WordSet = std::unordered_set<std::string>;

// The lowercased whitespace words of a text, in order, duplicates included.
std::vector<std::string> to_lower_words(std::string_view text);

// Fraction of the claim's content words that the source contains; 1.0 when the claim has none.
double traceability(std::string_view claim, std::string_view source);

// Exactly one text negated, and at least three non-negation words shared.
bool negation_flip(std::string_view claim, std::string_view source);

// Runs of capitalised words ("The Eiffel Tower"), as written.
WordSet extract_entities(std::string_view text);

// Jaccard of the entity sets; 1.0 when neither text names one.
double entity_overlap(std::string_view a, std::string_view b);

// Digit runs with inner "." and "," ("1,000", "3.5", "1.2.3"), trailing separators dropped.
WordSet extract_numbers(std::string_view text);

// Jaccard of the lowercased word sets; 0.0 when either is empty.
double word_overlap(std::string_view a, std::string_view b);

// Whether the texts share a number; nullopt when either has none.
std::optional<bool> numerical_consistency(std::string_view a, std::string_view b);

// |a ∩ b| / |a ∪ b| for non-empty sets.
double jaccard_similarity(const WordSet& a, const WordSet& b);

}  // namespace lk::signals
