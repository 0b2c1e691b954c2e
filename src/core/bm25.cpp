#include "core/bm25.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "common/interrupt.hpp"
#include "common/text.hpp"

namespace lk::core {

namespace bm25_detail {

void HashIndex::reserve(std::size_t n) {
  if (n * 2 <= slots_.size()) return;
  const std::size_t capacity = std::max<std::size_t>(16, std::bit_ceil(n * 2));
  std::vector<Slot> fresh(capacity, Slot{0, 0});
  const std::size_t mask = capacity - 1;
  for (const Slot& s : slots_) {
    if (s.index_plus_1 == 0) continue;
    std::size_t i = static_cast<std::size_t>(s.hash) & mask;
    while (fresh[i].index_plus_1 != 0) i = (i + 1) & mask;
    fresh[i] = s;
  }
  slots_.swap(fresh);
}

void HashIndex::insert(std::uint64_t hash, std::size_t index) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (slots_[i].index_plus_1 != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, index + 1};
  ++size_;
}

void HashIndex::clear() noexcept {
  std::vector<Slot>().swap(slots_);
  size_ = 0;
}

}  // namespace bm25_detail

namespace {

using bm25_detail::HashIndex;
using bm25_detail::Tokens;

constexpr auto kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  return t;
}();

bool is_word_char(char32_t c) noexcept {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Bytes of text between two interrupt checks.
constexpr std::size_t kPollBytes = std::size_t{1} << 20;

void tokenize_into(std::string_view s, Tokens& out) {
  const std::size_t n = s.size();
  out.text.resize(n);  // ASCII tokens are written in place; others may grow the buffer
  out.ends.reserve(n / 8 + 1);
  std::size_t used = 0;
  std::size_t i = 0;
  std::size_t next_poll = kPollBytes;
  auto poll = [&] {
    if (i >= next_poll) {
      check_interrupt();
      next_poll = i + kPollBytes;
    }
  };
  while (i < n) {
    poll();
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kAsciiWord[c]) {
        ++i;
        continue;
      }
    } else {
      std::size_t j = i;
      if (!is_word_char(text::next_cp(s, j))) {
        i = j;
        continue;
      }
    }
    const std::size_t start = i;
    bool ascii = true;
    while (i < n) {
      const auto d = static_cast<unsigned char>(s[i]);
      if (d < 0x80) {
        if (!kAsciiWord[d]) break;
        ++i;
      } else {
        std::size_t j = i;
        if (!is_word_char(text::next_cp(s, j))) break;
        ascii = false;
        i = j;
      }
      poll();
    }
    if (ascii) {
      if (out.text.size() - used < i - start) out.text.resize(used + (i - start) + n - i);
      char* dst = out.text.data() + used;
      for (std::size_t k = start; k < i; ++k) {
        const char ch = s[k];
        *dst++ = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
      }
      used += i - start;
    } else {
      // Alone, so that a final sigma is judged on the token and not on the text around it.
      const std::string lower = text::to_lower(s.substr(start, i - start));
      if (out.text.size() - used < lower.size()) out.text.resize(used + lower.size() + n - i);
      std::copy(lower.begin(), lower.end(), out.text.begin() + static_cast<std::ptrdiff_t>(used));
      used += lower.size();
    }
    out.ends.push_back(used);
  }
  out.text.resize(used);
}

std::uint64_t term_hash(std::string_view t, const char* limit) noexcept {
  const std::uint64_t head = text::detail::text_head(t.data(), t.size(), limit);
  return text::detail::hash_text(t.data(), t.size(), head, text::detail::hash_keys());
}

// Unsigned LEB128.
constexpr std::size_t kMaxVarint = 10;

std::size_t put_varint(std::uint8_t* out, std::uint64_t v) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

std::uint64_t get_varint(const std::uint8_t*& p) noexcept {
  std::uint64_t v = *p++;
  if (v < 0x80) return v;
  v &= 0x7F;
  for (unsigned shift = 7;; shift += 7) {
    const std::uint8_t byte = *p++;
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return v;
  }
}

// Room for `extra` more elements, growing geometrically. May throw; changes only capacity.
template <class T>
void make_room(std::vector<T>& v, std::size_t extra) {
  if (v.capacity() - v.size() >= extra) return;
  v.reserve(std::max(v.size() + extra, v.capacity() + v.capacity() / 2));
}

constexpr std::uint64_t kDone = ~std::uint64_t{0};

using bm25_detail::Block;

// One term's postings, read in document order, knowing the block of the current posting.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const std::vector<std::uint8_t>& postings, const std::vector<Block>& full, const Block& open) noexcept
      : base_(postings.data()),
        p_(postings.data()),
        end_(postings.data() + postings.size()),
        block_(full.empty() ? &open : full.data()),
        full_end_(full.data() + full.size()),
        open_(&open) {
    advance();
  }

  std::uint64_t doc() const noexcept { return doc_; }
  std::uint64_t tf() const noexcept { return tf_; }
  const Block& block() const noexcept { return *block_; }

  void advance() noexcept {
    if (p_ == end_) {
      doc_ = kDone;
      return;
    }
    doc_ += get_varint(p_);
    tf_ = get_varint(p_);
    if (doc_ > block_->last) next_block();
  }
  // Past every posting up to and including `doc`.
  void skip_through(std::uint64_t doc) noexcept {
    if (block_->last == doc) {
      // The rest of the block: jump to the next one without reading it.
      if (block_ == open_) {
        doc_ = kDone;
        p_ = end_;
        return;
      }
      doc_ = block_->last;
      next_block();
      p_ = base_ + block_->offset;
      doc_ += get_varint(p_);
      tf_ = get_varint(p_);
      return;
    }
    while (doc_ <= doc) advance();
  }

 private:
  void next_block() noexcept { block_ = block_ + 1 == full_end_ ? open_ : block_ + 1; }

  const std::uint8_t* base_ = nullptr;
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  const Block* block_ = nullptr;
  const Block* full_end_ = nullptr;
  const Block* open_ = nullptr;
  std::uint64_t doc_ = 0;
  std::uint64_t tf_ = 0;
};

struct Scored {
  double score;
  std::uint64_t doc;
};

// Higher scores first; equal scores in insertion order. Scores are never NaN here.
bool ranks_before(const Scored& a, const Scored& b) noexcept {
  return a.score > b.score || (a.score == b.score && a.doc < b.doc);
}

// The best `limit` hits seen so far, the worst of them on top of the heap.
class TopHits {
 public:
  explicit TopHits(std::uint64_t limit) noexcept : limit_(limit) {}
  bool full() const noexcept { return heap_.size() >= limit_; }
  // The score a new hit must beat once full(): hits arrive in document order, so a later
  // document with an equal score ranks after every one kept.
  double bar() const noexcept { return heap_.front().score; }
  // Whether offer() would keep the hit: the quick test that rejects most documents.
  bool takes(double score, std::uint64_t doc) const noexcept {
    return heap_.size() < limit_ || ranks_before(Scored{score, doc}, heap_.front());
  }
  void offer(double score, std::uint64_t doc) {
    const Scored s{score, doc};
    if (heap_.size() < limit_) {
      heap_.push_back(s);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(s, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = s;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }
  std::vector<Scored> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  std::uint64_t limit_;
  std::vector<Scored> heap_;
};

// The term-frequency part of a score's denominator, (b * length / avgdl + (1 - b)) * k1, by
// document length: computed on first use in a query, then looked up.
class NormTable {
 public:
  NormTable(double k1, double b, double avgdl)
      : k1_(k1), b_(b), one_minus_b_(1.0 - b), avgdl_(avgdl), value_(new double[kSize]), known_(new bool[kSize]()) {}
  double operator()(std::uint64_t length) {
    if (length >= kSize) return compute(length);
    if (!known_[length]) {
      value_[length] = compute(length);
      known_[length] = true;
    }
    return value_[length];
  }

 private:
  static constexpr std::size_t kSize = 4096;
  double compute(std::uint64_t length) const noexcept {
    return (b_ * static_cast<double>(length) / avgdl_ + one_minus_b_) * k1_;
  }
  double k1_, b_, one_minus_b_, avgdl_;
  std::unique_ptr<double[]> value_;
  std::unique_ptr<bool[]> known_;
};

// A score's numerator, (k1 + 1) * tf * idf, is kept per query term for counts below this.
constexpr std::size_t kNumeratorTable = 64;

// Documents a query scores at a time.
constexpr std::size_t kWindow = 4096;

// With more distinct terms than this, windows do not follow the blocks and are never skipped.
constexpr std::size_t kMaxBlockTerms = 16;

// Skipping postings by their bounds needs every contribution positive and growing with the
// occurrences and falling with the length; these constants ensure it with room to spare.
bool bounds_hold(double k1, double b) noexcept { return k1 >= 0.0 && k1 <= 1e6 && b >= 0.0 && b <= 1.0; }

// Each computed contribution is within a few rounding errors of the exact value, which grows
// with the count and falls with the length; so is each sum of at most kMaxBoundedTokens of
// them. A bound widened by this factor is never below a computed score it covers.
constexpr double kBoundSlack = 1.0 + 0x1p-40;
constexpr std::size_t kMaxBoundedTokens = 1024;

}  // namespace

std::vector<std::string> BM25Engine::tokenize(std::string_view text) {
  Tokens tokens;
  tokenize_into(text, tokens);
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) out.emplace_back(tokens[i]);
  return out;
}

std::size_t BM25Engine::find_term(std::string_view term, std::uint64_t hash) const {
  return term_index_.find(hash, [&](std::size_t k) { return terms_[k].text == term; });
}

void BM25Engine::add_document(std::string doc_id, std::string_view text) {
  Tokens tokens;
  tokenize_into(text, tokens);

  // The document's distinct terms in order of first occurrence, with their counts.
  struct Distinct {
    std::string_view term;
    std::uint64_t hash;
    std::uint64_t count;
  };
  std::vector<Distinct> distinct;
  {
    const std::size_t guess = std::min<std::size_t>(tokens.size(), 4096);
    distinct.reserve(guess);
    HashIndex seen;
    seen.reserve(guess);
    const char* limit = tokens.text.data() + tokens.text.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string_view t = tokens[i];
      const std::uint64_t h = term_hash(t, limit);
      const std::size_t k = seen.find(h, [&](std::size_t j) { return distinct[j].term == t; });
      if (k != HashIndex::npos) {
        ++distinct[k].count;
        continue;
      }
      seen.reserve(distinct.size() + 1);
      seen.insert(h, distinct.size());
      distinct.push_back(Distinct{t, h, 1});
    }
  }
  const std::uint64_t length = tokens.size();

  struct Pending {
    std::size_t term;  // index into terms_, or npos for a term new to the index
    bool new_block;
    std::uint8_t len;
    std::uint8_t bytes[2 * kMaxVarint];
  };
  std::vector<Pending> pending(distinct.size());
  std::vector<Term> fresh;

  std::unique_lock docs_lock(docs_mutex_);
  std::unique_lock terms_lock(terms_mutex_);
  std::unique_lock total_lock(total_mutex_);

  // First everything that may fail (allocations), changing nothing but capacities, so that a
  // failure leaves the index exactly as it was.
  const std::uint64_t doc = doc_ids_.size();
  make_room(doc_ids_, 1);
  make_room(doc_lengths_, 1);
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    Pending& p = pending[k];
    p.term = find_term(distinct[k].term, distinct[k].hash);
    const Term* existing = p.term == HashIndex::npos ? nullptr : &terms_[p.term];
    std::size_t len = put_varint(p.bytes, doc - (existing ? existing->last_doc() : 0));
    len += put_varint(p.bytes + len, distinct[k].count);
    p.len = static_cast<std::uint8_t>(len);
    // A term's first posting opens its first block; every kBlock-th closes the open one.
    p.new_block = !existing || existing->doc_freq % bm25_detail::kBlock == 0;
    if (!existing) {
      Term& t = fresh.emplace_back();
      t.text = std::string(distinct[k].term);
      t.postings.reserve(len);
    } else {
      Term& t = terms_[p.term];
      make_room(t.postings, len);
      if (p.new_block) make_room(t.full_blocks, 1);
      // Written below; fetching it now overlaps the misses of many terms.
      __builtin_prefetch(t.postings.data() + t.postings.size(), 1);
    }
  }
  make_room(terms_, fresh.size());
  term_index_.reserve(terms_.size() + fresh.size());

  // Then the change itself, which allocates nothing.
  std::size_t next_fresh = 0;
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    const Pending& p = pending[k];
    std::size_t idx = p.term;
    if (idx == HashIndex::npos) {
      idx = terms_.size();
      terms_.push_back(std::move(fresh[next_fresh++]));
      term_index_.insert(distinct[k].hash, idx);
    }
    Term& t = terms_[idx];
    const std::uint64_t count = distinct[k].count;
    const Block start{doc, t.postings.size(), count, length};
    if (p.new_block) {
      if (t.doc_freq > 0) t.full_blocks.push_back(t.open);
      t.open = start;
    } else {
      t.open.last = doc;
      t.open.max_tf = std::max(t.open.max_tf, count);
      t.open.min_length = std::min(t.open.min_length, length);
    }
    for (std::size_t i = 0; i < p.len; ++i) t.postings.push_back(p.bytes[i]);  // within the capacity reserved
    ++t.doc_freq;
  }
  doc_ids_.push_back(std::move(doc_id));
  doc_lengths_.push_back(length);
  total_length_ += length;
}

std::vector<BM25Engine::Hit> BM25Engine::query(std::string_view text, std::uint64_t n_results) const {
  Tokens tokens;
  tokenize_into(text, tokens);
  if (tokens.size() == 0 || n_results == 0) return {};
  std::vector<std::uint64_t> hashes(tokens.size());
  const char* limit = tokens.text.data() + tokens.text.size();
  for (std::size_t i = 0; i < tokens.size(); ++i) hashes[i] = term_hash(tokens[i], limit);

  std::shared_lock docs_lock(docs_mutex_);
  std::shared_lock terms_lock(terms_mutex_);
  std::uint64_t total;
  {
    std::shared_lock total_lock(total_mutex_);
    total = total_length_;
  }
  const std::uint64_t n = doc_ids_.size();
  if (n == 0) return {};
  const double avgdl = static_cast<double>(total) / static_cast<double>(n);
  const double k1 = k1_;
  const double k1_plus_1 = k1 + 1.0;

  // The distinct known terms of the query, and for each query token with a known term (in
  // query order, repeats kept) the position of its term there. Unknown terms score nothing.
  struct QueryTerm {
    const Term* term;
    double idf;
    std::array<double, kNumeratorTable> numerator;  // by count
  };
  std::vector<QueryTerm> qterms;
  std::vector<std::size_t> present;
  {
    HashIndex seen;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::size_t idx = find_term(tokens[i], hashes[i]);
      if (idx == HashIndex::npos) continue;
      const Term* term = &terms_[idx];
      std::size_t k = seen.find(hashes[i], [&](std::size_t j) { return qterms[j].term == term; });
      if (k == HashIndex::npos) {
        k = qterms.size();
        const std::uint64_t df = term->doc_freq;
        QueryTerm& q = qterms.emplace_back();
        q.term = term;
        q.idf = std::log((static_cast<double>(n - df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
        for (std::size_t tf = 0; tf < kNumeratorTable; ++tf) {
          q.numerator[tf] = (k1_plus_1 * static_cast<double>(tf)) * q.idf;
        }
        seen.reserve(k + 1);
        seen.insert(hashes[i], k);
      }
      present.push_back(k);
    }
  }
  if (qterms.empty()) return {};

  NormTable norms(k1, b_, avgdl);
  auto contribution = [&](const QueryTerm& q, std::uint64_t tf_count, double doc_norm) {
    const double tf = static_cast<double>(tf_count);
    const double numerator = tf_count < kNumeratorTable ? q.numerator[tf_count] : (k1_plus_1 * tf) * q.idf;
    return numerator / (doc_norm + tf);
  };

  // A window of documents at a time, in document order. Within a window each query token in
  // turn adds its contributions to the documents' sums, so every sum grows in query order from
  // 0.0 as in a scan; then the window's documents with a sum above 0 are offered in order.
  // With few terms a window ends no later than the first of the terms' current blocks, and a
  // window whose blocks' bounds show that none of its documents can enter the results is
  // skipped unread.
  TopHits top(std::min<std::uint64_t>(n_results, n));
  const std::size_t m = qterms.size();
  const bool windows_by_block = m <= kMaxBlockTerms;
  const bool bounded = windows_by_block && bounds_hold(k1, b_) && present.size() <= kMaxBoundedTokens;
  std::vector<Cursor> cursors(m), start(m);
  for (std::size_t k = 0; k < m; ++k) {
    const Term& t = *qterms[k].term;
    cursors[k] = Cursor(t.postings, t.full_blocks, t.open);
  }
  std::vector<double> bound(m);           // of each term's current block
  std::vector<const Block*> bound_of(m);  // which block that is
  std::vector<double> sums(kWindow, 0.0);
  std::array<std::uint64_t, kWindow / 64> touched{};
  for (;;) {
    std::uint64_t lo = kDone;
    for (std::size_t k = 0; k < m; ++k) lo = std::min(lo, cursors[k].doc());
    if (lo == kDone) break;
    std::uint64_t hi = lo + (kWindow - 1);
    if (windows_by_block) {
      for (std::size_t k = 0; k < m; ++k) {
        if (cursors[k].doc() != kDone) hi = std::min(hi, cursors[k].block().last);
      }
    }
    if (bounded && top.full()) {
      double window_bound = 0.0;
      for (const std::size_t k : present) {
        if (cursors[k].doc() > hi) continue;
        const Block& block = cursors[k].block();
        if (bound_of[k] != &block) {
          bound_of[k] = &block;
          bound[k] = contribution(qterms[k], block.max_tf, norms(block.min_length));
        }
        window_bound = window_bound + bound[k];
      }
      if (window_bound * kBoundSlack <= top.bar()) {
        for (std::size_t k = 0; k < m; ++k) {
          if (cursors[k].doc() <= hi) cursors[k].skip_through(hi);
        }
        continue;
      }
    }
    if (present.size() == 1) {
      // One token: each document's score is its one contribution, offered in document order.
      Cursor& c = cursors[0];
      const QueryTerm& q = qterms[0];
      for (; c.doc() <= hi; c.advance()) {
        const double score = 0.0 + contribution(q, c.tf(), norms(doc_lengths_[c.doc()]));
        if (score > 0.0 && top.takes(score, c.doc())) top.offer(score, c.doc());
      }
      continue;
    }
    start = cursors;  // a repeated token reads its postings again from here
    for (const std::size_t k : present) {
      Cursor c = start[k];
      const QueryTerm& q = qterms[k];
      for (; c.doc() <= hi; c.advance()) {
        const std::uint64_t at = c.doc() - lo;
        sums[at] = sums[at] + contribution(q, c.tf(), norms(doc_lengths_[c.doc()]));
        touched[at / 64] |= std::uint64_t{1} << (at % 64);
      }
      cursors[k] = c;
    }
    for (std::size_t w = 0, words = (hi - lo) / 64 + 1; w < words; ++w) {
      for (std::uint64_t bits = touched[w]; bits; bits &= bits - 1) {
        const std::size_t at = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        const double score = sums[at];
        sums[at] = 0.0;
        if (score > 0.0 && top.takes(score, lo + at)) top.offer(score, lo + at);
      }
      touched[w] = 0;
    }
  }

  const std::vector<Scored> best = top.take_sorted();
  std::vector<Hit> hits;
  hits.reserve(best.size());
  for (const Scored& s : best) hits.push_back(Hit{doc_ids_[s.doc], s.score});
  return hits;
}

std::uint64_t BM25Engine::count() const {
  std::shared_lock lock(docs_mutex_);
  return doc_ids_.size();
}

void BM25Engine::clear() {
  // Emptied together, so that a document added meanwhile is either wholly kept or wholly
  // gone; the old contents are freed after the locks are released.
  std::vector<std::string> old_ids;
  std::vector<std::uint64_t> old_lengths;
  std::vector<Term> old_terms;
  std::unique_lock docs_lock(docs_mutex_);
  std::unique_lock terms_lock(terms_mutex_);
  std::unique_lock total_lock(total_mutex_);
  old_ids.swap(doc_ids_);
  old_lengths.swap(doc_lengths_);
  old_terms.swap(terms_);
  term_index_.clear();
  total_length_ = 0;
}

}  // namespace lk::core
