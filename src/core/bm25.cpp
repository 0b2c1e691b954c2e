#include "core/bm25.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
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
  out.text.reserve(n);
  out.ends.reserve(n / 8 + 1);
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
    const std::string_view run = s.substr(start, i - start);
    if (ascii) {
      const std::size_t at = out.text.size();
      out.text.append(run);
      for (std::size_t k = at; k < out.text.size(); ++k) {
        const char ch = out.text[k];
        if (ch >= 'A' && ch <= 'Z') out.text[k] = static_cast<char>(ch + 32);
      }
    } else {
      // Alone, so that a final sigma is judged on the token and not on the text around it.
      out.text += text::to_lower(run);
    }
    out.ends.push_back(out.text.size());
  }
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
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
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

// One term's postings, read in document order.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::uint64_t doc = 0;
  std::uint64_t tf = 0;

  void advance() noexcept {
    if (p == end) {
      doc = kDone;
      return;
    }
    doc += get_varint(p);
    tf = get_varint(p);
  }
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

// With more distinct terms than this, a query adds up scores term by term in one array over
// all documents instead of stepping through the postings side by side.
constexpr std::size_t kMaxMergedTerms = 16;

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
    HashIndex seen;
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
  const std::uint64_t doc = docs_.size();
  make_room(docs_, 1);
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    Pending& p = pending[k];
    p.term = find_term(distinct[k].term, distinct[k].hash);
    const std::uint64_t last = p.term == HashIndex::npos ? 0 : terms_[p.term].last_doc;
    std::size_t len = put_varint(p.bytes, doc - last);
    len += put_varint(p.bytes + len, distinct[k].count);
    p.len = static_cast<std::uint8_t>(len);
    if (p.term == HashIndex::npos) {
      Term& t = fresh.emplace_back();
      t.text = std::string(distinct[k].term);
      t.postings.reserve(len);
    } else {
      make_room(terms_[p.term].postings, len);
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
    t.postings.insert(t.postings.end(), p.bytes, p.bytes + p.len);
    ++t.doc_freq;
    t.last_doc = doc;
  }
  docs_.push_back(Doc{std::move(doc_id), length});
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
  const std::uint64_t n = docs_.size();
  if (n == 0) return {};
  const double avgdl = static_cast<double>(total) / static_cast<double>(n);

  // The distinct known terms of the query, and for each query token with a known term (in
  // query order, repeats kept) the position of its term there. Unknown terms score nothing.
  struct QueryTerm {
    const Term* term;
    double idf;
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
        const double idf = std::log((static_cast<double>(n - df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
        seen.reserve(k + 1);
        seen.insert(hashes[i], k);
        qterms.push_back(QueryTerm{term, idf});
      }
      present.push_back(k);
    }
  }
  if (qterms.empty()) return {};

  const double k1 = k1_;
  const double b = b_;
  const double k1_plus_1 = k1 + 1.0;
  const double one_minus_b = 1.0 - b;
  // The term-frequency part of the denominator, per document.
  auto norm = [&](std::uint64_t doc) {
    return (b * static_cast<double>(docs_[doc].length) / avgdl + one_minus_b) * k1;
  };
  auto contribution = [&](std::uint64_t tf_count, double idf, double doc_norm) {
    const double tf = static_cast<double>(tf_count);
    return (k1_plus_1 * tf) * idf / (doc_norm + tf);
  };

  TopHits top(std::min<std::uint64_t>(n_results, n));
  if (qterms.size() <= kMaxMergedTerms) {
    // Document at a time: the postings lists side by side, in document order.
    std::array<Cursor, kMaxMergedTerms> cursors;
    const std::size_t m = qterms.size();
    for (std::size_t k = 0; k < m; ++k) {
      const auto& postings = qterms[k].term->postings;
      cursors[k] = Cursor{postings.data(), postings.data() + postings.size()};
      cursors[k].advance();
    }
    for (;;) {
      std::uint64_t doc = kDone;
      for (std::size_t k = 0; k < m; ++k) doc = std::min(doc, cursors[k].doc);
      if (doc == kDone) break;
      const double doc_norm = norm(doc);
      double score = 0.0;
      for (const std::size_t k : present) {
        if (cursors[k].doc == doc) score = score + contribution(cursors[k].tf, qterms[k].idf, doc_norm);
      }
      for (std::size_t k = 0; k < m; ++k) {
        if (cursors[k].doc == doc) cursors[k].advance();
      }
      if (score > 0.0) top.offer(score, doc);
    }
  } else {
    // Term at a time: every document's sum still grows in query order.
    std::vector<double> score(n, 0.0);
    std::vector<bool> seen(n, false);
    std::vector<std::uint64_t> touched;
    for (const std::size_t k : present) {
      const auto& postings = qterms[k].term->postings;
      Cursor c{postings.data(), postings.data() + postings.size()};
      for (c.advance(); c.doc != kDone; c.advance()) {
        if (!seen[c.doc]) {
          seen[c.doc] = true;
          touched.push_back(c.doc);
        }
        score[c.doc] = score[c.doc] + contribution(c.tf, qterms[k].idf, norm(c.doc));
      }
    }
    for (const std::uint64_t doc : touched) {
      if (score[doc] > 0.0) top.offer(score[doc], doc);
    }
  }

  const std::vector<Scored> best = top.take_sorted();
  std::vector<Hit> hits;
  hits.reserve(best.size());
  for (const Scored& s : best) hits.push_back(Hit{docs_[s.doc].id, s.score});
  return hits;
}

std::uint64_t BM25Engine::count() const {
  std::shared_lock lock(docs_mutex_);
  return docs_.size();
}

void BM25Engine::clear() {
  // Emptied together, so that a document added meanwhile is either wholly kept or wholly
  // gone; the old contents are freed after the locks are released.
  std::vector<Doc> old_docs;
  std::vector<Term> old_terms;
  std::unique_lock docs_lock(docs_mutex_);
  std::unique_lock terms_lock(terms_mutex_);
  std::unique_lock total_lock(total_mutex_);
  old_docs.swap(docs_);
  old_terms.swap(terms_);
  term_index_.clear();
  total_length_ = 0;
}

}  // namespace lk::core
