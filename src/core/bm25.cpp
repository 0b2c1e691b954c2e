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

// Work between two interrupt checks while the index is read (about a millisecond): a posting
// scored counts one unit, a term looked up kLookupUnits.
constexpr std::uint64_t kPollUnits = std::uint64_t{1} << 18;
constexpr std::uint64_t kLookupUnits = 64;

// Thrown by a PausingPoll when the index changed while its read locks were let go.
struct IndexChanged {};

// Polls for an interrupt during a long read under the read locks of the documents and terms.
// The hook may run the host's code, which may use this index, so the locks are let go while it
// is asked; when the index changed meanwhile, IndexChanged is thrown and whatever was read must
// be read again. A poll made with `checking` false never checks (nor lets go), so that a read
// that writers keep restarting ends all the same.
class PausingPoll {
 public:
  using Lock = std::shared_lock<std::shared_mutex>;
  PausingPoll(Lock& docs, Lock& terms, const std::uint64_t& generation, bool checking = true) noexcept
      : docs_(docs), terms_(terms), generation_(generation), checking_(checking) {}
  void add(std::uint64_t units) {
    if (units < left_) {
      left_ -= units;
      return;
    }
    left_ = kPollUnits;
    if (!checking_) return;
    const std::uint64_t seen = generation_;
    terms_.unlock();
    docs_.unlock();
    check_interrupt();
    docs_.lock();
    terms_.lock();
    if (generation_ != seen) throw IndexChanged{};
  }

 private:
  Lock& docs_;
  Lock& terms_;
  const std::uint64_t& generation_;
  bool checking_;
  std::uint64_t left_ = kPollUnits;
};

// Reads of a query started again after the index changed during a check; the last one does
// not check.
constexpr int kQueryReads = 8;

// For work under the write locks, where nothing may check.
struct NoPoll {
  void add(std::uint64_t) noexcept {}
};

using bm25_detail::DocTerm;
using bm25_detail::Term;

std::size_t find_term(const std::vector<Term>& terms, const HashIndex& index, std::string_view term,
                      std::uint64_t hash) {
  return index.find(hash, [&](std::size_t k) { return terms[k].text == term; });
}

std::vector<std::uint64_t> hash_tokens(const Tokens& tokens) {
  std::vector<std::uint64_t> hashes(tokens.size());
  const char* limit = tokens.text.data() + tokens.text.size();
  InterruptPoll poll;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    poll();
    hashes[i] = term_hash(tokens[i], limit);
  }
  return hashes;
}

// The document's distinct terms in order of first occurrence, with their counts.
std::vector<DocTerm> count_terms(const Tokens& tokens) {
  std::vector<DocTerm> distinct;
  const std::size_t guess = std::min<std::size_t>(tokens.size(), 4096);
  distinct.reserve(guess);
  HashIndex seen;
  seen.reserve(guess);
  const char* limit = tokens.text.data() + tokens.text.size();
  InterruptPoll poll;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    poll();
    const std::string_view t = tokens[i];
    const std::uint64_t h = term_hash(t, limit);
    const std::size_t k = seen.find(h, [&](std::size_t j) { return distinct[j].term == t; });
    if (k != HashIndex::npos) {
      ++distinct[k].count;
      continue;
    }
    seen.reserve(distinct.size() + 1);
    seen.insert(h, distinct.size());
    distinct.push_back(DocTerm{t, h, 1});
  }
  return distinct;
}

struct QueryTerm {
  const Term* term;
  double idf;
  std::array<double, kNumeratorTable> numerator;  // by count
};

// The distinct known terms of a query, and for each query token with a known term (in query
// order, repeats kept) the position of its term there. Unknown terms score nothing.
struct QueryTerms {
  std::vector<QueryTerm> terms;
  std::vector<std::size_t> present;
};

QueryTerms look_up_query(const Tokens& tokens, const std::vector<std::uint64_t>& hashes, const std::vector<Term>& terms,
                         const HashIndex& index, std::uint64_t n, double k1_plus_1, PausingPoll& poll) {
  QueryTerms q;
  // The terms first, then their weights in one allocation: growing a vector of tables would
  // copy it whole, with no check, as it passes a gigabyte.
  std::vector<const Term*> known;
  HashIndex seen;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    poll.add(kLookupUnits);
    const std::size_t idx = find_term(terms, index, tokens[i], hashes[i]);
    if (idx == HashIndex::npos) continue;
    const Term* term = &terms[idx];
    std::size_t k = seen.find(hashes[i], [&](std::size_t j) { return known[j] == term; });
    if (k == HashIndex::npos) {
      k = known.size();
      known.push_back(term);
      seen.reserve(k + 1);
      seen.insert(hashes[i], k);
    }
    q.present.push_back(k);
  }
  q.terms.reserve(known.size());
  for (const Term* term : known) {
    poll.add(kNumeratorTable);
    const std::uint64_t df = term->doc_freq;
    QueryTerm& qt = q.terms.emplace_back();
    qt.term = term;
    qt.idf = std::log((static_cast<double>(n - df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
    for (std::size_t tf = 0; tf < kNumeratorTable; ++tf) {
      qt.numerator[tf] = (k1_plus_1 * static_cast<double>(tf)) * qt.idf;
    }
  }
  return q;
}

// Scores the documents that hold a query's terms, a window of documents at a time, in document
// order. Within a window each query token in turn adds its contributions to the documents'
// sums, so every sum grows in query order from 0.0 as in a scan; then the window's documents
// with a sum above 0 are offered in order. With few terms a window ends no later than the first
// of the terms' current blocks, and a window whose blocks' bounds show that none of its
// documents can enter the results is skipped unread.
class Ranking {
 public:
  Ranking(const QueryTerms& q, const std::vector<std::uint64_t>& doc_lengths, double k1, double b, double avgdl,
          std::uint64_t limit, PausingPoll& poll)
      : q_(q),
        doc_lengths_(doc_lengths),
        norms_(k1, b, avgdl),
        k1_plus_1_(k1 + 1.0),
        top_(limit),
        windows_by_block_(q.terms.size() <= kMaxBlockTerms),
        bounded_(windows_by_block_ && bounds_hold(k1, b) && q.present.size() <= kMaxBoundedTokens),
        cursors_(q.terms.size()),
        bound_(q.terms.size()),
        bound_of_(q.terms.size()),
        sums_(kWindow, 0.0) {
    for (std::size_t k = 0; k < q.terms.size(); ++k) {
      poll.add(1);
      const Term& t = *q.terms[k].term;
      cursors_[k] = Cursor(t.postings, t.full_blocks, t.open);
    }
  }

  // The best hits, best first.
  std::vector<Scored> run(PausingPoll& poll) {
    for (;;) {
      poll.add(1);
      std::uint64_t lo = kDone;
      for (const Cursor& c : cursors_) lo = std::min(lo, c.doc());
      if (lo == kDone) break;
      const std::uint64_t hi = window_end(lo);
      if (bounded_ && top_.full() && out_of_reach(hi)) {
        for (Cursor& c : cursors_) {
          if (c.doc() <= hi) c.skip_through(hi);
        }
      } else if (q_.present.size() == 1) {
        score_one_token(hi, poll);
      } else {
        score_window(lo, hi, poll);
      }
    }
    return top_.take_sorted();
  }

 private:
  double contribution(const QueryTerm& q, std::uint64_t tf_count, double doc_norm) const noexcept {
    const double tf = static_cast<double>(tf_count);
    const double numerator = tf_count < kNumeratorTable ? q.numerator[tf_count] : (k1_plus_1_ * tf) * q.idf;
    return numerator / (doc_norm + tf);
  }

  std::uint64_t window_end(std::uint64_t lo) const noexcept {
    std::uint64_t hi = lo + (kWindow - 1);
    if (windows_by_block_) {
      for (const Cursor& c : cursors_) {
        if (c.doc() != kDone) hi = std::min(hi, c.block().last);
      }
    }
    return hi;
  }

  // Whether no document up to `hi` can enter the results, by the bounds of the current blocks.
  bool out_of_reach(std::uint64_t hi) {
    double window_bound = 0.0;
    for (const std::size_t k : q_.present) {
      if (cursors_[k].doc() > hi) continue;
      const Block& block = cursors_[k].block();
      if (bound_of_[k] != &block) {
        bound_of_[k] = &block;
        bound_[k] = contribution(q_.terms[k], block.max_tf, norms_(block.min_length));
      }
      window_bound = window_bound + bound_[k];
    }
    return window_bound * kBoundSlack <= top_.bar();
  }

  // One token: each document's score is its one contribution, offered in document order.
  void score_one_token(std::uint64_t hi, PausingPoll& poll) {
    Cursor& c = cursors_[0];
    const QueryTerm& q = q_.terms[0];
    std::uint64_t read = 0;
    for (; c.doc() <= hi; c.advance(), ++read) {
      const double score = 0.0 + contribution(q, c.tf(), norms_(doc_lengths_[c.doc()]));
      if (score > 0.0 && top_.takes(score, c.doc())) top_.offer(score, c.doc());
    }
    poll.add(read);
  }

  void score_window(std::uint64_t lo, std::uint64_t hi, PausingPoll& poll) {
    start_ = cursors_;  // a repeated token reads its postings again from here
    for (const std::size_t k : q_.present) {
      Cursor c = start_[k];
      const QueryTerm& q = q_.terms[k];
      std::uint64_t read = 1;
      for (; c.doc() <= hi; c.advance(), ++read) {
        const std::uint64_t at = c.doc() - lo;
        sums_[at] = sums_[at] + contribution(q, c.tf(), norms_(doc_lengths_[c.doc()]));
        touched_[at / 64] |= std::uint64_t{1} << (at % 64);
      }
      cursors_[k] = c;
      poll.add(read);
    }
    for (std::size_t w = 0, words = (hi - lo) / 64 + 1; w < words; ++w) {
      for (std::uint64_t bits = touched_[w]; bits; bits &= bits - 1) {
        const std::size_t at = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        const double score = sums_[at];
        sums_[at] = 0.0;
        if (score > 0.0 && top_.takes(score, lo + at)) top_.offer(score, lo + at);
      }
      touched_[w] = 0;
    }
  }

  const QueryTerms& q_;
  const std::vector<std::uint64_t>& doc_lengths_;
  NormTable norms_;
  double k1_plus_1_;
  TopHits top_;
  bool windows_by_block_;
  bool bounded_;
  std::vector<Cursor> cursors_, start_;
  std::vector<double> bound_;           // of each term's current block
  std::vector<const Block*> bound_of_;  // which block that is
  std::vector<double> sums_;
  std::array<std::uint64_t, kWindow / 64> touched_{};
};

}  // namespace

struct bm25_detail::Plan {
  struct Posting {
    std::size_t term;  // index into terms_, or npos for a term new to the index
    bool new_block;
    std::uint8_t len;
    std::uint8_t bytes[2 * kMaxVarint];
  };
  bool done = false;
  std::uint64_t generation = 0;
  std::uint64_t doc = 0;
  std::vector<Posting> postings;  // one per distinct term
  std::vector<Term> fresh;        // the terms new to the index, in order, ready to be moved in
};

namespace {

// The terms new to the index, each holding its one posting already: built outside the write
// locks where the plan allows it, they are only moved in.
template <class Poll>
void make_fresh_terms(const std::vector<DocTerm>& distinct, std::uint64_t length, bm25_detail::Plan& plan, Poll& poll) {
  plan.fresh.clear();
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    const bm25_detail::Plan::Posting& p = plan.postings[k];
    if (p.term != HashIndex::npos) continue;
    poll.add(1);
    Term& t = plan.fresh.emplace_back();
    t.text = std::string(distinct[k].term);
    t.postings.assign(p.bytes, p.bytes + p.len);
    t.open = Block{plan.doc, 0, distinct[k].count, length};
    t.doc_freq = 1;
  }
}

}  // namespace

std::vector<std::string> BM25Engine::tokenize(std::string_view text) {
  Tokens tokens;
  tokenize_into(text, tokens);
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) out.emplace_back(tokens[i]);
  return out;
}

template <class Poll>
void BM25Engine::plan_postings(const std::vector<DocTerm>& distinct, Plan& plan, Poll& poll) const {
  plan.done = false;
  plan.generation = generation_;
  plan.doc = doc_ids_.size();
  plan.postings.resize(distinct.size());
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    poll.add(kLookupUnits);
    Plan::Posting& p = plan.postings[k];
    p.term = find_term(terms_, term_index_, distinct[k].term, distinct[k].hash);
    const Term* existing = p.term == HashIndex::npos ? nullptr : &terms_[p.term];
    std::size_t len = put_varint(p.bytes, plan.doc - (existing ? existing->last_doc() : 0));
    len += put_varint(p.bytes + len, distinct[k].count);
    p.len = static_cast<std::uint8_t>(len);
    // A term's first posting opens its first block; every kBlock-th closes the open one.
    p.new_block = !existing || existing->doc_freq % bm25_detail::kBlock == 0;
  }
  plan.done = true;
}

void BM25Engine::reserve_for(const Plan& plan) const {
  make_room(doc_ids_, 1);
  make_room(doc_lengths_, 1);
  for (const Plan::Posting& p : plan.postings) {
    if (p.term == HashIndex::npos) continue;
    Term& t = terms_[p.term];
    make_room(t.postings, p.len);
    if (p.new_block) make_room(t.full_blocks, 1);
    // Written by commit(); fetching it now overlaps the misses of many terms.
    __builtin_prefetch(t.postings.data() + t.postings.size(), 1);
  }
  make_room(terms_, plan.fresh.size());
  term_index_.reserve(terms_.size() + plan.fresh.size());
}

void BM25Engine::commit(std::string doc_id, const std::vector<DocTerm>& distinct, std::uint64_t length,
                        Plan& plan) const noexcept {
  const std::uint64_t doc = plan.doc;
  std::size_t next_fresh = 0;
  constexpr std::size_t kAhead = 8;
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    // The slot of a new term's hash is a miss as a rule: fetched a few terms ahead.
    if (k + kAhead < distinct.size() && plan.postings[k + kAhead].term == HashIndex::npos) {
      term_index_.prefetch(distinct[k + kAhead].hash);
    }
    const Plan::Posting& p = plan.postings[k];
    if (p.term == HashIndex::npos) {
      term_index_.insert(distinct[k].hash, terms_.size());
      terms_.push_back(std::move(plan.fresh[next_fresh++]));
      continue;
    }
    Term& t = terms_[p.term];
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

void BM25Engine::add_document(std::string doc_id, std::string_view text) const {
  Tokens tokens;
  tokenize_into(text, tokens);
  const std::vector<DocTerm> distinct = count_terms(tokens);
  const std::uint64_t length = tokens.size();

  // The postings are planned under the read locks, which are let go for each interrupt check,
  // and the new terms built with no lock: the last check comes before the write locks.
  Plan plan;
  {
    std::shared_lock docs_lock(docs_mutex_);
    std::shared_lock terms_lock(terms_mutex_);
    PausingPoll poll(docs_lock, terms_lock, generation_);
    try {
      plan_postings(distinct, plan, poll);
    } catch (const IndexChanged&) {
      // planned again below
    }
  }
  if (plan.done) {
    InterruptPoll poll;
    make_fresh_terms(distinct, length, plan, poll);
  }

  std::unique_lock docs_lock(docs_mutex_);
  std::unique_lock terms_lock(terms_mutex_);
  std::unique_lock total_lock(total_mutex_);
  if (!plan.done || plan.generation != generation_) {
    // Changed since it was read (by the host during a check, or by another thread).
    NoPoll none;
    plan_postings(distinct, plan, none);
    make_fresh_terms(distinct, length, plan, none);
  }
  // Before the first reservation: one may move a store's buffers and a later one fail, and a
  // reader paused at a check must then read again though nothing was added.
  ++generation_;
  reserve_for(plan);
  commit(std::move(doc_id), distinct, length, plan);
}

std::vector<BM25Engine::Hit> BM25Engine::query(std::string_view text, std::uint64_t n_results) const {
  Tokens tokens;
  tokenize_into(text, tokens);
  if (tokens.size() == 0 || n_results == 0) return {};
  const std::vector<std::uint64_t> hashes = hash_tokens(tokens);

  for (int read = 1;; ++read) {
    std::shared_lock docs_lock(docs_mutex_);
    std::shared_lock terms_lock(terms_mutex_);
    PausingPoll poll(docs_lock, terms_lock, generation_, read < kQueryReads);
    try {
      std::uint64_t total;
      {
        std::shared_lock total_lock(total_mutex_);
        total = total_length_;
      }
      const std::uint64_t n = doc_ids_.size();
      if (n == 0) return {};
      const double avgdl = static_cast<double>(total) / static_cast<double>(n);
      const QueryTerms q = look_up_query(tokens, hashes, terms_, term_index_, n, k1_ + 1.0, poll);
      if (q.terms.empty()) return {};
      const std::vector<Scored> best =
          Ranking(q, doc_lengths_, k1_, b_, avgdl, std::min<std::uint64_t>(n_results, n), poll).run(poll);
      std::vector<Hit> hits;
      hits.reserve(best.size());
      for (const Scored& s : best) hits.push_back(Hit{doc_ids_[s.doc], s.score});
      return hits;
    } catch (const IndexChanged&) {
      // Changed during an interrupt check, by the host or another thread: read it again.
    }
  }
}

std::uint64_t BM25Engine::count() const {
  std::shared_lock lock(docs_mutex_);
  return doc_ids_.size();
}

void BM25Engine::clear() const {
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
  ++generation_;
}

}  // namespace lk::core
