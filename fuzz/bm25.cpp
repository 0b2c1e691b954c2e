// The BM25 index on documents and a query from the input (pieces between NULs; the last piece is
// the query, two leading bytes pick the constants and the result count): its results are those
// of scoring every document in turn, ids, order and score bits alike.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/bm25.hpp"
#include "fuzz.hpp"

namespace {

using lk::core::BM25Engine;

// The reference side's own record of a document: term counts built from BM25Engine::tokenize, with
// the token count as its length; ids are not unique.
struct Doc {
  std::string id;
  std::map<std::string, std::uint64_t> tf;
  std::uint64_t length = 0;
};

// Scores every document directly: document frequencies over all docs, avgdl = total / n, and for
// each query token present in a document the BM25 term with idf = log((n - f + 0.5) / (f + 0.5) +
// 1). With n = 2 and f = 1, idf = log(2) ≈ 0.693. A token repeated in the query adds its term once
// per occurrence.
std::vector<BM25Engine::Hit> scan(const std::vector<Doc>& docs, std::uint64_t total, double k1, double b,
                                  std::string_view query, std::uint64_t n_results) {
  const auto tokens = BM25Engine::tokenize(query);
  const std::uint64_t n = docs.size();
  // An empty query or no documents gives no hits.
  if (tokens.empty() || n == 0) return {};
  // Each tf map holds a term once, so this counts documents containing the term, not occurrences.
  std::map<std::string, std::uint64_t> df;
  for (const Doc& d : docs)
    for (const auto& [t, c] : d.tf) ++df[t];
  const double avgdl = static_cast<double>(total) / static_cast<double>(n);
  std::vector<BM25Engine::Hit> hits;
  for (const Doc& d : docs) {
    double score = 0.0;
    for (const std::string& t : tokens) {
      const auto it = d.tf.find(t);
      if (it == d.tf.end()) continue;
      const double tf = static_cast<double>(it->second);
      const std::uint64_t f = df[t];
      const double idf = std::log((static_cast<double>(n - f) + 0.5) / (static_cast<double>(f) + 0.5) + 1.0);
      // same() compares score bits, so the grouping and order of this expression fix the rounding
      // that the engine's scores are held to.
      score = score + ((k1 + 1.0) * tf) * idf / ((b * static_cast<double>(d.length) / avgdl + (1.0 - b)) * k1 + tf);
    }
    // Only positive scores count as hits; with k1 = -1 the factor k1 + 1 is 0, every score is 0
    // and nothing is returned.
    if (score > 0.0) hits.push_back({d.id, score});
  }
  // The stable sort keeps tied scores in document insertion order.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.score > y.score; });
  // The largest uint64_t count never truncates, so every hit is kept.
  if (hits.size() > n_results) hits.resize(n_results);
  return hits;
}

// Equal ids and identical score bit patterns, position by position; 0.0 and -0.0 differ here.
bool same(const std::vector<BM25Engine::Hit>& a, const std::vector<BM25Engine::Hit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].doc_id != b[i].doc_id ||
        std::bit_cast<std::uint64_t>(a[i].score) != std::bit_cast<std::uint64_t>(b[i].score))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr double kConstants[][2] = {{1.2, 0.75},  {2.0, 1.0}, {0.0, 0.5},  {1.2, 0.0},
                                             {-1.0, 0.75}, {1.2, 1.5}, {0.5, -0.5}, {1e300, 0.75}};
  // The first byte picks a (k1, b) pair modulo 8, including negative and very large constants.
  const auto& [k1, b] = kConstants[data[0] % std::size(kConstants)];
  static constexpr std::uint64_t kCounts[] = {1, 3, 10, std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t n_results = kCounts[data[1] % std::size(kCounts)];
  const std::string_view in = lk::fuzz::as_text(data + 2, size - 2);
  if (!lk::fuzz::valid_utf8(in)) return 0;

  std::vector<std::string_view> pieces;
  // Splits at every NUL. Input without NUL is one piece, which becomes the query over no
  // documents; a trailing NUL makes the query empty.
  for (std::size_t at = 0;;) {
    const std::size_t cut = in.find('\0', at);
    pieces.push_back(in.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  const std::string_view query = pieces.back();
  pieces.pop_back();

  BM25Engine engine(k1, b);
  std::vector<Doc> docs;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Ids cycle through d0 to d4, so the sixth document shares an id with the first.
    Doc d{"d" + std::to_string(i % 5), {}, 0};  // some ids repeat
    for (const std::string& t : BM25Engine::tokenize(pieces[i])) {
      LK_FUZZ_CHECK(!t.empty() && lk::fuzz::valid_utf8(t));
      ++d.tf[t];
      ++d.length;
    }
    total += d.length;
    // The engine gets the raw text, while the reference keeps only the token counts.
    engine.add_document(d.id, pieces[i]);
    docs.push_back(std::move(d));
  }
  // Documents with repeated ids still each count.
  LK_FUZZ_CHECK(engine.count() == docs.size());
  LK_FUZZ_CHECK(same(engine.query(query, n_results), scan(docs, total, k1, b, query, n_results)));
  // The first document's own text as a query, so that matching terms are certain when it has
  // tokens.
  if (!pieces.empty()) {
    LK_FUZZ_CHECK(same(engine.query(pieces[0], n_results), scan(docs, total, k1, b, pieces[0], n_results)));
  }
  return 0;
}
