// Cutting texts into sentences, chunks and reasoning steps, and mapping token flags back onto
// a text as character spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::segment {

// A list of texts held in one buffer: piece k is joined[ends[k-1] .. ends[k]).
struct TextList {
  std::string joined;
  std::vector<std::size_t> ends;

  std::size_t size() const noexcept { return ends.size(); }
  std::string_view operator[](std::size_t k) const noexcept {
    const std::size_t start = k ? ends[k - 1] : 0;
    return std::string_view(joined).substr(start, ends[k] - start);
  }
  std::vector<std::string_view> views() const;
};

// Texts that are views into the caller's text where they can be, into `owned` otherwise.
struct Pieces {
  std::vector<std::string_view> items;
  std::deque<std::string> owned;  // grows without moving what it holds
};

// Words (runs outside White_Space) rejoined with single spaces, cut after each word that ends
// in "!" or "?", or in "." unless it is one of a few abbreviations. A sentence whose words are
// already one space apart is a view into `text`.
Pieces split_sentences(std::string_view text);

// Estimated tokens of a sentence: UTF-8 bytes / 4 + 1.
inline std::uint64_t estimate_tokens(std::string_view s) noexcept { return s.size() / 4 + 1; }

// How consecutive sentences are packed into chunks of at most `budget` estimated tokens (a chunk
// always holds at least one sentence): sliding windows that overlap by about `overlap_ratio` when
// it is above 0, otherwise greedy chunks that each start with the last sentence of the one
// before. No sentences give one empty chunk.
struct ChunkPlan {
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last) of each chunk
  std::uint64_t bytes = 0;                                // all chunk texts together
};
// Throws std::bad_alloc (or std::length_error) up front when the chunk texts could not be held:
// windows that overlap almost entirely repeat the input quadratically.
ChunkPlan plan_chunks(std::span<const std::string_view> sentences, std::uint64_t budget, double overlap_ratio);

// Appends the sentences of one run joined with single spaces.
void append_chunk(std::string& out, std::span<const std::string_view> sentences,
                  std::pair<std::size_t, std::size_t> run);

// Every chunk's text.
TextList build_chunks(std::span<const std::string_view> sentences, std::uint64_t budget, double overlap_ratio);

// The steps of a written line of reasoning, as views into `text`: numbered items, else bullet
// items, else pieces after step words, else long sentences; the first way that finds at least
// two steps wins, and none gives an empty list.
std::vector<std::string_view> extract_reasoning_steps(std::string_view text);

struct FlaggedSpan {
  std::int64_t start = 0;  // code-point offsets into the response, end exclusive
  std::int64_t end = 0;
  double max_score = 0.0;

  friend bool operator==(const FlaggedSpan&, const FlaggedSpan&) = default;
};

struct MergedSpans {
  std::vector<FlaggedSpan> spans;
  std::uint64_t n_flagged = 0;
  double max_score = 0.0;  // over every entry, starting from 0.0
};

// Tokens whose score reaches `threshold` (a NaN on either side counts as reaching it) and that
// are not empty, merged while only Python whitespace separates them in the response; a merged
// span covers every token merged into it.
MergedSpans merge_flagged_spans(std::span<const std::pair<std::int64_t, std::int64_t>> offsets,
                                std::span<const double> scores, std::string_view response, double threshold);

}  // namespace lk::segment
