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
  // Brings the first slot insert() would look at into the cache; as for insert(), reserve()
  // must have made room.
  void prefetch(std::uint64_t hash) const noexcept {
    __builtin_prefetch(slots_.data() + (static_cast<std::size_t>(hash) & (slots_.size() - 1)), 1);
  }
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

// A run of up to kBlock consecutive postings of a term, with what bounds their scores.
struct Block {
  std::uint64_t last;        // the block's last document
  std::uint64_t offset;      // where its first posting starts in the term's postings
  std::uint64_t max_tf;      // the most occurrences in any of its documents
  std::uint64_t min_length;  // the shortest of its documents
};
inline constexpr std::uint64_t kBlock = 128;

struct Term {
  std::string text;
  // Per document, in insertion order: the gap from the previous document's index (from 0
  // for the first), then the occurrences, each as LEB128.
  std::vector<std::uint8_t> postings;
  std::vector<Block> full_blocks;  // of kBlock postings each
  Block open{};                    // the last block, being filled
  std::uint64_t doc_freq = 0;

  std::uint64_t last_doc() const noexcept { return open.last; }
};

// A distinct term of a document (a view into its tokens), with its hash and occurrences.
struct DocTerm {
  std::string_view term;
  std::uint64_t hash;
  std::uint64_t count;
};

// A document's postings, encoded against the index as it was at one generation, and its terms
// new to the index (defined with the engine's code).
struct Plan;

}  // namespace bm25_detail

// The three stores (documents, terms, total length) each sit behind a reader-writer lock,
// always taken in that order. Tokenising happens before any lock is taken and nothing under a
// lock calls out of the engine, so a caller may build its results after the call returns.
// Long reads of the index poll for an interrupt with their read locks let go (the host may use
// the index there) and read again when the index changed meanwhile; an interrupted call
// changes nothing.
//
// Terms keep their postings (document, occurrences) in insertion order, so a query visits only
// the documents that hold one of its terms, and skips runs of postings whose bound shows that
// none of them can enter the results. The scores are those of scoring every document in turn:
// per document, the query tokens' contributions are added in query order from 0.0, and a
// document with no query term scores 0, which is never a hit.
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
  void add_document(std::string doc_id, std::string_view text) const;
  // The documents scoring above 0, best first, ties in insertion order; at most n_results.
  std::vector<Hit> query(std::string_view text, std::uint64_t n_results) const;
  std::uint64_t count() const;
  // Drops every document, all three stores at once.
  void clear() const;

  double k1() const noexcept { return k1_; }
  double b() const noexcept { return b_; }

  // Bytes held by the index (documents, vocabulary, postings), for measurements.
  std::size_t memory() const;

 private:
  using Term = bm25_detail::Term;
  using DocTerm = bm25_detail::DocTerm;

  using Plan = bm25_detail::Plan;
  // Under the read locks (polling through `poll`) or the write locks (with a poll that never
  // checks).
  template <class Poll>
  void plan_postings(const std::vector<DocTerm>& distinct, Plan& plan, Poll& poll) const;
  // Under the write locks: first every allocation, so that a failure changes nothing but
  // capacities (and where buffers lie: the generation has moved already), then the change,
  // which cannot fail.
  void reserve_for(const Plan& plan) const;
  void commit(std::string doc_id, const std::vector<DocTerm>& distinct, std::uint64_t length,
              Plan& plan) const noexcept;

  double k1_;
  double b_;

  // Every method is const: callers share the engine, and the stores below change only under
  // their write locks, hence mutable.
  // The documents, by index: identifiers, and token counts (repeats included) apart, since
  // scoring reads only the counts.
  mutable std::shared_mutex docs_mutex_;
  mutable std::vector<std::string> doc_ids_;
  mutable std::vector<std::uint64_t> doc_lengths_;

  mutable std::shared_mutex terms_mutex_;
  mutable std::vector<Term> terms_;
  mutable bm25_detail::HashIndex term_index_;

  mutable std::shared_mutex total_mutex_;
  mutable std::uint64_t total_length_ = 0;

  // Bumped under all three write locks before anything that may change the stores or move
  // their buffers, whether or not the change then completes: a read that let go of its locks
  // learns by it whether what it holds is still there.
  mutable std::uint64_t generation_ = 0;
};

}  // namespace lk::core
