// An in-memory BM25 retrieval index: documents are added one at a time and ranked against a
// query under the Okapi BM25 function with the two constants fixed at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lk::core {

namespace bm25_detail {

// Open addressing from a 64-bit hash to an index into an array the caller keeps; the caller
// judges key equality. Nothing is ever read back in table order.
class HashIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  template <class Eq>
  std::size_t find(std::uint64_t hash, Eq&& eq) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.index_plus_1 == 0) return npos;
      if (s.hash == hash && eq(s.index_plus_1 - 1)) return s.index_plus_1 - 1;
    }
  }
  // Room for `n` entries in all, so that insert() never allocates. May throw.
  void reserve(std::size_t n);
  // The key must be absent and reserve() must have made room.
  void insert(std::uint64_t hash, std::size_t index) noexcept;
  void clear() noexcept;
  std::size_t size() const noexcept { return size_; }
  std::size_t memory() const noexcept { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint64_t hash;
    std::size_t index_plus_1;  // 0: free
  };
  std::vector<Slot> slots_;  // a power of two, at most half full
  std::size_t size_ = 0;
};

// The tokens of a text, lower-cased, back to back in one buffer; token i ends at ends[i].
struct Tokens {
  std::string text;
  std::vector<std::size_t> ends;

  std::size_t size() const noexcept { return ends.size(); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i ? ends[i - 1] : 0;
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

}  // namespace bm25_detail

// The three stores (documents, terms, total length) each sit behind a reader-writer lock,
// always taken in that order. Tokenising happens before any lock is taken and nothing under a
// lock calls out of the engine, so a caller may build its results after the call returns.
//
// Terms keep their postings (document, occurrences) in insertion order, so a query visits only
// the documents that hold one of its terms. The scores are those of scoring every document in
// turn: per document, the query tokens' contributions are added in query order from 0.0, and
// a document with no query term scores 0, which is never a hit.
class BM25Engine {
 public:
  struct Hit {
    std::string doc_id;
    double score;
  };

  explicit BM25Engine(double k1 = 1.2, double b = 0.75) noexcept : k1_(k1), b_(b) {}
  BM25Engine(const BM25Engine&) = delete;
  BM25Engine& operator=(const BM25Engine&) = delete;

  // The maximal runs of alphabetic or numeric (Nd, Nl, No) characters, in order, each one
  // lower-cased on its own by the full mapping.
  static std::vector<std::string> tokenize(std::string_view text);

  // Appends a document; identifiers need not be unique.
  void add_document(std::string doc_id, std::string_view text);
  // The documents scoring above 0, best first, ties in insertion order; at most n_results.
  std::vector<Hit> query(std::string_view text, std::uint64_t n_results) const;
  std::uint64_t count() const;
  // Drops every document, all three stores at once.
  void clear();

  double k1() const noexcept { return k1_; }
  double b() const noexcept { return b_; }

  // Bytes held by the index (documents, vocabulary, postings), for measurements.
  std::size_t memory() const;

 private:
  struct Doc {
    std::string id;
    std::uint64_t length;  // tokens, repeats included
  };
  struct Term {
    std::string text;
    std::vector<std::uint8_t> postings;  // per document: index gap, occurrences (LEB128 each)
    std::uint64_t doc_freq = 0;
    std::uint64_t last_doc = 0;
  };

  std::size_t find_term(std::string_view term, std::uint64_t hash) const;

  double k1_;
  double b_;

  mutable std::shared_mutex docs_mutex_;
  std::vector<Doc> docs_;

  mutable std::shared_mutex terms_mutex_;
  std::vector<Term> terms_;
  bm25_detail::HashIndex term_index_;

  mutable std::shared_mutex total_mutex_;
  std::uint64_t total_length_ = 0;
};

}  // namespace lk::core
