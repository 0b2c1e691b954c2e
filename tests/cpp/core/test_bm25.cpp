#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../interrupt.hpp"
#include "common/interrupt.hpp"
#include "core/bm25.hpp"

using lk::core::BM25Engine;

namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The ranking as defined: every document scored in turn, contributions added in query order,
// hits kept above 0, a stable sort by descending score.
class ScanModel {
 public:
  ScanModel(double k1, double b) : k1_(k1), b_(b) {}

  void add(const std::string& id, const std::string& text) {
    Doc d{id, {}, 0};
    for (const std::string& t : BM25Engine::tokenize(text)) {
      ++d.tf[t];
      ++d.length;
    }
    for (const auto& [t, count] : d.tf) ++df_[t];
    total_ += d.length;
    docs_.push_back(std::move(d));
  }

  std::vector<BM25Engine::Hit> query(const std::string& text, std::uint64_t n_results) const {
    const auto tokens = BM25Engine::tokenize(text);
    const std::uint64_t n = docs_.size();
    if (tokens.empty() || n == 0) return {};
    const double avgdl = static_cast<double>(total_) / static_cast<double>(n);
    std::vector<BM25Engine::Hit> hits;
    for (const Doc& d : docs_) {
      double score = 0.0;
      for (const std::string& t : tokens) {
        const auto it = d.tf.find(t);
        if (it == d.tf.end()) continue;
        const double tf = static_cast<double>(it->second);
        const std::uint64_t df = df_.at(t);
        const double idf = std::log((static_cast<double>(n - df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
        score =
            score + ((k1_ + 1.0) * tf) * idf / ((b_ * static_cast<double>(d.length) / avgdl + (1.0 - b_)) * k1_ + tf);
      }
      if (score > 0.0) hits.push_back({d.id, score});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.score > y.score; });
    if (hits.size() > n_results) hits.resize(n_results);
    return hits;
  }

 private:
  struct Doc {
    std::string id;
    std::map<std::string, std::uint64_t> tf;
    std::uint64_t length;
  };
  double k1_, b_;
  std::vector<Doc> docs_;
  std::map<std::string, std::uint64_t> df_;
  std::uint64_t total_ = 0;
};

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

void expect_same(const std::vector<BM25Engine::Hit>& got, const std::vector<BM25Engine::Hit>& want,
                 const std::string& query) {
  ASSERT_EQ(got.size(), want.size()) << query;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].doc_id, want[i].doc_id) << query << " #" << i;
    EXPECT_EQ(bits(got[i].score), bits(want[i].score)) << query << " #" << i;
  }
}

// Words drawn with a steep skew, so that common terms are in most documents and rare ones in
// few, far apart; mixed case and separators exercise the tokeniser on the way.
class CorpusGen {
 public:
  explicit CorpusGen(std::uint32_t seed, std::size_t vocabulary) : rng_(seed), vocab_(vocabulary) {}

  std::string word() {
    const auto r = std::uniform_real_distribution<double>(0, 1)(rng_);
    const auto k = static_cast<std::size_t>(std::pow(r, 3.0) * static_cast<double>(vocab_));
    std::string w = "w" + std::to_string(k);
    if (rng_() % 7 == 0) w[0] = 'W';
    return w;
  }
  std::string text(std::size_t max_words) {
    const std::size_t n = rng_() % (max_words + 1);
    std::string s;
    static const char* seps[] = {" ", " ", " ", ", ", ". ", "_", "'", "\n"};
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += seps[rng_() % 8];
      s += word();
    }
    return s;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::size_t vocab_;
};

}  // namespace

// ---- running out of memory -----------------------------------------------------------------

// This binary's own global allocation functions: while a FailingAllocation is in scope, its
// `at`-th allocation throws std::bad_alloc, so that a call can be made to run out of memory at
// each of its allocations in turn. Plain malloc and free underneath, so that the sanitizer
// build still reports every use of freed memory (and out of line, so that g++ does not see an
// inlined free() meet a new). Armed only by single-threaded tests.
namespace {

bool g_alloc_armed = false;
std::uint64_t g_alloc_count = 0;
std::uint64_t g_alloc_fail_at = 0;

class FailingAllocation {
 public:
  explicit FailingAllocation(std::uint64_t at) noexcept {
    g_alloc_count = 0;
    g_alloc_fail_at = at;
    g_alloc_armed = true;
  }
  ~FailingAllocation() { g_alloc_armed = false; }
  std::uint64_t made() const noexcept { return g_alloc_count; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace

void* operator new(std::size_t n) {
  if (g_alloc_armed && ++g_alloc_count == g_alloc_fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// ---- tokeniser ----------------------------------------------------------------------------

struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
};

class Tokenize : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, RunsOfWordCharactersEachLowerCasedAlone) {
  EXPECT_EQ(BM25Engine::tokenize(GetParam().text), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(TokenCase{"Don't_stop 3.14 NA\u00CFVE", {"don", "t", "stop", "3", "14", "na\u00efve"}},
                      TokenCase{"", {}}, TokenCase{" \t\n.,;!?_'-", {}}, TokenCase{"Hello WORLD", {"hello", "world"}},
                      TokenCase{"foo_bar", {"foo", "bar"}},
                      // A final sigma is judged on the token: the apostrophe ends it.
                      TokenCase{"\u039F\u0394\u039F\u03A3'S", {"\u03BF\u03B4\u03BF\u03C2", "s"}},
                      TokenCase{"\u039F\u0394\u039F\u03A3S", {"\u03BF\u03B4\u03BF\u03C3s"}},
                      // Multi-character lower-case mapping.
                      TokenCase{"\u0130stanbul", {"i\u0307stanbul"}},
                      TokenCase{"Stra\u00DFe STRASSE", {"stra\u00dfe", "strasse"}},
                      // Numbers beyond Nd: No and Nl; superscripts and Arabic-Indic digits too.
                      TokenCase{"\u00BD \u216B x\u00B2 \u0663\u0664", {"\u00bd", "\u217b", "x\u00b2", "\u0663\u0664"}},
                      // A combining mark that is not alphabetic separates; one that is (U+0345) joins.
                      TokenCase{"e\u0301t\u00E9", {"e", "t\u00e9"}}, TokenCase{"a\u0345b", {"a\u0345b"}},
                      // Symbols, emoji and non-breaking or zero-width spaces separate.
                      TokenCase{"a\U0001F600b c\u00A0d e\u200Bf g\u2028h", {"a", "b", "c", "d", "e", "f", "g", "h"}},
                      // Letters outside the BMP, titlecase letters and CJK.
                      TokenCase{"\U0001D400x \u01C5ab \u6771\u4EAC", {"\U0001D400x", "\u01c6ab", "\u6771\u4eac"}}));

// ---- ranking ------------------------------------------------------------------------------

TEST(BM25, OneDocumentOneTermScoresLnFourThirds) {
  BM25Engine e;
  e.add_document("d", "a b c");
  const auto hits = e.query("a", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc_id, "d");
  const double idf = std::log((1.0 - 1.0 + 0.5) / (1.0 + 0.5) + 1.0);
  EXPECT_EQ(bits(hits[0].score), bits(((1.2 + 1.0) * 1.0) * idf / ((0.75 * 3.0 / 3.0 + (1.0 - 0.75)) * 1.2 + 1.0)));
  EXPECT_NEAR(hits[0].score, 0.28768, 1e-5);
}

TEST(BM25, RepeatedQueryTokenCountsTwice) {
  BM25Engine e;
  e.add_document("x", "a b c a");
  e.add_document("y", "b c d");
  const double once = e.query("a", 10).at(0).score;
  EXPECT_EQ(e.query("a a", 10).at(0).score, 2 * once);
  EXPECT_EQ(e.query("A, a!", 10).at(0).score, 2 * once);
}

TEST(BM25, EmptyIndexQueriesAndLimits) {
  BM25Engine e;
  EXPECT_EQ(e.count(), 0u);
  EXPECT_TRUE(e.query("anything", 5).empty());
  e.add_document("d", "alpha beta");
  e.add_document("p", "...!?");  // no tokens: counted, never matched
  e.add_document("e", "");
  EXPECT_EQ(e.count(), 3u);
  EXPECT_TRUE(e.query("", 5).empty());
  EXPECT_TRUE(e.query(" ;-) ", 5).empty());
  EXPECT_TRUE(e.query("alpha", 0).empty());
  EXPECT_TRUE(e.query("gamma", 5).empty());
  EXPECT_EQ(e.query("alpha", kAll).size(), 1u);
}

TEST(BM25, TermInEveryDocumentStillScores) {
  BM25Engine e;
  for (int i = 0; i < 5; ++i) e.add_document("d" + std::to_string(i), "common word" + std::to_string(i));
  const auto hits = e.query("common", kAll);
  ASSERT_EQ(hits.size(), 5u);
  for (const auto& h : hits) EXPECT_GT(h.score, 0.0);
}

// Equal scores come back in insertion order however many hits there are, through both the
// side-by-side merge and the term-at-a-time path (more than 16 distinct query terms).
TEST(BM25, TiesInInsertionOrderAtEveryHitCount) {
  std::string long_query = "same";
  for (int i = 0; i < 20; ++i) long_query += " other" + std::to_string(i);
  for (const int n : {2, 20, 21, 300}) {
    BM25Engine e;
    for (int i = 0; i < n; ++i) {
      e.add_document("x", "filler");
      e.add_document(std::to_string(i), "same text");
    }
    for (const std::string& q : {std::string("same"), long_query}) {
      const auto hits = e.query(q, kAll);
      ASSERT_EQ(hits.size(), static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) EXPECT_EQ(hits[i].doc_id, std::to_string(i)) << n;
      const auto top = e.query(q, 3);
      ASSERT_EQ(top.size(), std::min<std::size_t>(3, n));
      for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].doc_id, std::to_string(i));
    }
  }
}

TEST(BM25, DuplicateIdsAreSeparateDocuments) {
  BM25Engine e;
  e.add_document("same", "apple pie");
  e.add_document("same", "apple tart");
  const auto hits = e.query("apple", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, "same");
  EXPECT_EQ(hits[1].doc_id, "same");
}

TEST(BM25, ClearStartsAfresh) {
  BM25Engine e;
  e.add_document("old", "alpha beta alpha gamma");
  e.add_document("old2", "beta");
  e.clear();
  EXPECT_EQ(e.count(), 0u);
  EXPECT_TRUE(e.query("alpha", 5).empty());
  e.add_document("new", "alpha delta");
  BM25Engine fresh;
  fresh.add_document("new", "alpha delta");
  expect_same(e.query("alpha delta beta", 5), fresh.query("alpha delta beta", 5), "after clear");
}

// Odd constants change only the scores: nothing positive, nothing returned.
TEST(BM25, OddConstantsFilterNonPositiveScores) {
  struct Case {
    double k1, b;
    bool hits;
  };
  for (const Case c : {Case{-1.0, 0.75, false}, Case{kNaN, 0.75, false}, Case{1.2, kNaN, false}, Case{0.0, 0.75, true},
                       Case{1.2, 0.0, true}, Case{1.2, 1.0, true}, Case{kInf, 0.75, false}, Case{1e308, 0.75, true},
                       Case{1.2, -5.0, true}}) {
    BM25Engine e(c.k1, c.b);
    e.add_document("a", "x y z");
    e.add_document("b", "x x w");
    ScanModel m(c.k1, c.b);
    m.add("a", "x y z");
    m.add("b", "x x w");
    const auto got = e.query("x w", kAll);
    EXPECT_EQ(!got.empty(), c.hits) << c.k1 << " " << c.b;
    expect_same(got, m.query("x w", kAll), "odd constants");
  }
}

// The postings answer exactly what scoring every document answers: score bits, order, ids.
TEST(BM25, InvertedIndexMatchesScan) {
  struct Params {
    double k1, b;
  };
  std::uint32_t seed = 1;
  for (const Params p : {Params{1.2, 0.75}, Params{2.0, 0.3}, Params{0.5, 1.0}, Params{1.2, 0.0}, Params{0.0, 0.75},
                         Params{-0.5, 0.75}, Params{1.2, 1.7}}) {
    for (const std::size_t docs : {1u, 7u, 60u, 700u}) {
      CorpusGen gen(seed++, docs < 100 ? 12 : 400);
      BM25Engine e(p.k1, p.b);
      ScanModel m(p.k1, p.b);
      for (std::size_t i = 0; i < docs; ++i) {
        const std::string id = "d" + std::to_string(gen.rng()() % (docs + 1));  // some repeat
        const std::string text = gen.text(30);
        e.add_document(id, text);
        m.add(id, text);
      }
      ASSERT_EQ(e.count(), docs);
      for (int q = 0; q < 40; ++q) {
        // Mostly short queries; some long enough for the term-at-a-time path.
        const std::string query = gen.text(q % 5 == 4 ? 60 : 6) + (q % 3 ? "" : " unknownterm");
        for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{10}, kAll}) {
          expect_same(e.query(query, n), m.query(query, n), query);
        }
      }
    }
  }
}

// Long postings of many blocks, where queries for the few best documents skip most of them:
// still exactly the scan's results. Common terms appear many times in some documents.
TEST(BM25, SkippingBlocksMatchesScan) {
  struct Params {
    double k1, b;
  };
  for (const Params p : {Params{1.2, 0.75}, Params{0.0, 0.5}, Params{3.0, 1.0}, Params{1.2, 0.0}, Params{1.2, 1.5}}) {
    CorpusGen gen(99, 60);
    BM25Engine e(p.k1, p.b);
    ScanModel m(p.k1, p.b);
    for (int i = 0; i < 3000; ++i) {
      std::string text = gen.text(40);
      if (i % 37 == 0) text += " rare" + std::to_string(i % 5);
      if (i % 501 == 0) text += " heavy heavy heavy heavy";
      e.add_document("d" + std::to_string(i), text);
      m.add("d" + std::to_string(i), text);
    }
    for (int q = 0; q < 60; ++q) {
      std::string query = gen.text(q % 4 + 1);
      if (q % 3 == 0) query += " rare" + std::to_string(q % 5);
      if (q % 5 == 0) query += " heavy";
      if (q % 7 == 0) query += " " + query;  // repeated tokens
      for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{40}}) {
        expect_same(e.query(query, n), m.query(query, n), query);
      }
    }
  }
}

// Gaps between far-apart documents and large counts take several bytes in the postings.
TEST(BM25, LargeGapsAndCounts) {
  BM25Engine e;
  ScanModel m(1.2, 0.75);
  std::string heavy;
  for (int i = 0; i < 20000; ++i) heavy += "rare ";
  for (int i = 0; i < 40000; ++i) {
    std::string text = "filler" + std::to_string(i % 3);
    if (i == 0 || i == 129 || i == 16512 || i == 39999) text += " rare";
    if (i == 20000) text = heavy;
    e.add_document(std::to_string(i), text);
    m.add(std::to_string(i), text);
  }
  expect_same(e.query("rare", kAll), m.query("rare", kAll), "rare");
  expect_same(e.query("filler1 rare", 7), m.query("filler1 rare", 7), "filler1 rare");
}

// Additions racing with clears: whatever survives is whole. A document added between the
// stores being emptied one by one would be counted but have lost its terms.
TEST(BM25, ClearAndAddRacing) {
  BM25Engine e;
  std::atomic<bool> stop{false};
  std::thread adder([&] {
    for (int i = 0; i < 20000; ++i) e.add_document("d" + std::to_string(i), "common unique" + std::to_string(i));
    stop = true;
  });
  std::thread clearer([&] {
    while (!stop) e.clear();
  });
  std::thread reader([&] {
    while (!stop) {
      const auto hits = e.query("common", kAll);
      for (const auto& h : hits) ASSERT_GT(h.score, 0.0);
    }
  });
  adder.join();
  clearer.join();
  reader.join();
  EXPECT_EQ(e.query("common", kAll).size(), e.count());
  e.add_document("last", "common");
  EXPECT_EQ(e.query("common", kAll).size(), e.count());
}

// ---- interrupts ---------------------------------------------------------------------------

namespace {

// Under 1 MB, so that tokenising never checks: every check comes from counting, planning or
// scoring. Many distinct terms, some already in the index.
std::string many_terms(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "t" + std::to_string(i) + (i % 3 ? " " : " w ");
  return s;
}

void fill(BM25Engine& e, ScanModel& m) {
  for (const std::string& text : {std::string("w t1 t2"), std::string("t7 w w"), std::string("other")}) {
    e.add_document("d" + text, text);
    m.add("d" + text, text);
  }
}

void expect_index(const BM25Engine& e, const ScanModel& m, std::uint64_t count) {
  EXPECT_EQ(e.count(), count);
  for (const char* q : {"w", "t1 t7 w", "t5000", "other"}) expect_same(e.query(q, kAll), m.query(q, kAll), q);
}

// Stands in for the host's interrupt hook: at question `act_at` (at every one from there when
// `again`) it changes the index through `act` instead of interrupting.
class ChangingHost {
 public:
  ChangingHost(std::uint64_t act_at, std::function<void()> act, bool again = false) {
    asked_ = 0;
    act_at_ = act_at;
    again_ = again;
    act_ = std::move(act);
    lk::set_interrupt_hook(&hook);
  }
  ~ChangingHost() { lk::set_interrupt_hook(nullptr); }

 private:
  static bool hook() {
    ++asked_;
    if (asked_ == act_at_ || (again_ && asked_ > act_at_)) act_();
    return false;
  }
  static inline std::uint64_t asked_ = 0;
  static inline std::uint64_t act_at_ = 0;
  static inline bool again_ = false;
  static inline std::function<void()> act_;
};

}  // namespace

// Every check of add_document comes before the write locks: at whichever one it fires, the
// index is as it was, and adding again adds the document once.
TEST(BM25Interrupt, InterruptedAddDocumentAddsNothing) {
  const std::string text = many_terms(60000);
  std::uint64_t asked;
  {
    BM25Engine e;
    ScanModel m(1.2, 0.75);
    fill(e, m);
    lk::testing::ScopedInterrupt counting;
    e.add_document("big", text);
    asked = counting.asked();
  }
  ASSERT_GE(asked, 10u);  // counting and planning check, not only the tokeniser
  for (const std::uint64_t fire_at : {std::uint64_t{1}, asked / 3, asked / 2, asked - 1, asked}) {
    BM25Engine e;
    ScanModel m(1.2, 0.75);
    fill(e, m);
    {
      lk::testing::ScopedInterrupt fire(fire_at);
      EXPECT_THROW(e.add_document("big", text), lk::Interrupted) << fire_at;
    }
    expect_index(e, m, 3);
    e.add_document("big", text);
    m.add("big", text);
    expect_index(e, m, 4);
  }
}

TEST(BM25Interrupt, LongQueriesCheckWhileScoring) {
  BM25Engine e;
  for (int i = 0; i < 1000; ++i) e.add_document(std::to_string(i), i % 2 ? "w v" : "w");
  std::string query;
  for (int i = 0; i < 50000; ++i) query += "w ";  // 100 kB: the tokeniser never checks
  const auto want = e.query(query, 5);
  std::uint64_t asked;
  {
    lk::testing::ScopedInterrupt counting;
    expect_same(e.query(query, 5), want, "counting");
    asked = counting.asked();
  }
  ASSERT_GE(asked, 100u);
  lk::testing::ScopedInterrupt fire(asked / 2);
  EXPECT_THROW(e.query(query, 5), lk::Interrupted);
}

// The host may use the index while it is asked about an interrupt: no lock is held then, and
// what was read before is read again. Acting at the first, a middle and the last question
// reaches each step that checks.
TEST(BM25Interrupt, HostChangesIndexDuringACheck) {
  const std::string text = many_terms(60000);
  const auto with_big = [&](BM25Engine& e, ScanModel& m) {
    fill(e, m);
    e.add_document("big", text);
    m.add("big", text);
  };
  const auto add_meanwhile = [](BM25Engine& e) { e.add_document("meanwhile", "w t5000 fresh"); };
  const auto questions = [](const std::function<void()>& call) {
    lk::testing::ScopedInterrupt counting;
    call();
    return counting.asked();
  };

  std::uint64_t asked;
  {
    BM25Engine e;
    ScanModel m(1.2, 0.75);
    fill(e, m);
    asked = questions([&] { e.add_document("big", text); });
  }
  for (const std::uint64_t at : {std::uint64_t{1}, asked / 2, asked}) {
    BM25Engine e;
    ScanModel m(1.2, 0.75);
    fill(e, m);
    {
      ChangingHost host(at, [&] { add_meanwhile(e); });
      e.add_document("big", text);
    }
    m.add("meanwhile", "w t5000 fresh");
    m.add("big", text);
    expect_index(e, m, 5);
    expect_same(e.query("fresh t9", kAll), m.query("fresh t9", kAll), "add, at " + std::to_string(at));
  }

  {
    BM25Engine e;
    ScanModel m(1.2, 0.75);
    with_big(e, m);
    asked = questions([&] { e.query(text, kAll); });
  }
  for (const std::uint64_t at : {std::uint64_t{1}, asked / 2, asked}) {
    BM25Engine e;
    ScanModel m(1.2, 0.75);
    with_big(e, m);
    m.add("meanwhile", "w t5000 fresh");
    {
      ChangingHost host(at, [&] { add_meanwhile(e); });
      expect_same(e.query(text, kAll), m.query(text, kAll), "query, at " + std::to_string(at));
    }
    BM25Engine cleared;
    ScanModel unused(1.2, 0.75);
    with_big(cleared, unused);
    ChangingHost host(at, [&] { cleared.clear(); });
    EXPECT_TRUE(cleared.query(text, kAll).empty()) << at;
  }
}

// A host that changes the index at every check would have a long query read it again for ever:
// the query ends all the same, with the index as its last read saw it.
TEST(BM25Interrupt, QueryEndsWhileTheHostKeepsChangingTheIndex) {
  const std::string text = many_terms(60000);
  BM25Engine e;
  ScanModel m(1.2, 0.75);
  fill(e, m);
  e.add_document("big", text);
  m.add("big", text);
  int added = 0;
  std::vector<BM25Engine::Hit> got;
  {
    ChangingHost host(
        1,
        [&] {
          const std::string id = "meanwhile" + std::to_string(added++);
          e.add_document(id, "w t5000 " + id);
          m.add(id, "w t5000 " + id);
        },
        true);
    got = e.query(text, kAll);
  }
  EXPECT_GT(added, 5);
  expect_same(got, m.query(text, kAll), "changing at every check");
}

// An add that runs out of memory at a paused query's check adds nothing, but its reservations,
// made one after the other, may have moved some of the index's buffers before one failed: the
// query must read the index again all the same. The index is sized so that every reservation
// of the add has to grow: 316 documents (a capacity their growth reaches exactly), 16 terms,
// all from the first document (a full vocabulary and term index), and "w" in the first 256
// documents, 200 times in the first 199 (a full list of blocks, and postings filling theirs).
// The allocation that fails is each of the add's in turn, its reservations' among them.
TEST(BM25Interrupt, AddRunningOutOfMemoryAtAQueryCheck) {
  const auto build = [](auto&& add) {
    std::string heavy;
    for (int i = 0; i < 200; ++i) heavy += "w ";
    for (int i = 0; i < 316; ++i) {
      const std::string other = "a" + std::to_string(i % 15 + 1);
      std::string text = i >= 256 ? other : (i < 199 ? heavy : "w ") + other;
      if (i == 0) {
        for (int k = 2; k <= 15; ++k) text += " a" + std::to_string(k);
      }
      add("d" + std::to_string(i), text);
    }
  };
  // Enough tokens for a check while they are looked up, and enough of them known for a check
  // in each window of 128 documents as they are scored.
  std::string query;
  for (int i = 0; i < 4096; ++i) query += i % 2 ? "w " : "unknown ";
  const std::string late = "w fresh";

  ScanModel m(1.2, 0.75);
  build([&](const std::string& id, const std::string& text) { m.add(id, text); });
  const auto before = m.query(query, kAll);
  m.add("late", late);
  const auto after = m.query(query, kAll);
  const auto late_hits = m.query(late, kAll);

  const auto build_engine = [&](BM25Engine& e) {
    build([&](const std::string& id, const std::string& text) { e.add_document(id, text); });
  };
  std::uint64_t asked;
  {
    BM25Engine e;
    build_engine(e);
    lk::testing::ScopedInterrupt counting;
    expect_same(e.query(query, kAll), before, "counting");
    asked = counting.asked();
    // Six allocations more than an add of the same shape once the index has room: the reservations.
    const auto allocations = [&](const std::string& text) {
      const FailingAllocation never(0);
      e.add_document("x", text);
      return never.made();
    };
    const std::uint64_t full = allocations(late);
    EXPECT_EQ(full, allocations("w other") + 6);
  }
  ASSERT_GE(asked, 3u);
  for (std::uint64_t at = 1; at <= asked; ++at) {
    for (std::uint64_t fail_at = 1;; ++fail_at) {
      const std::string where = "check " + std::to_string(at) + ", allocation " + std::to_string(fail_at);
      BM25Engine e;
      build_engine(e);
      bool failed = false;
      std::vector<BM25Engine::Hit> got;
      {
        ChangingHost host(at, [&] {
          std::string id = "late";
          FailingAllocation fail(fail_at);
          try {
            e.add_document(std::move(id), late);
          } catch (const std::bad_alloc&) {
            failed = true;
          }
        });
        got = e.query(query, kAll);
      }
      if (!failed) {
        // Past the add's last allocation: added, and read by the query.
        expect_same(got, after, where);
        EXPECT_EQ(e.count(), 317u) << where;
        break;
      }
      expect_same(got, before, where);
      EXPECT_EQ(e.count(), 316u) << where;
      EXPECT_TRUE(e.query("fresh", kAll).empty()) << where;
      e.add_document("late", late);
      EXPECT_EQ(e.count(), 317u) << where;
      expect_same(e.query(late, kAll), late_hits, where + ", added again");
    }
  }
}
