/*
 * Computes the lite divergence heuristics from sets of word and entity views found by process-wide
 * patterns and word tables. Each text is lower-cased once into a LiteWords, whose set views its
 * own lowered copy. Entity sets view the original text, so capitalisation survives. lite_score
 * mixes Jaccard overlaps, a length ratio and negation agreement. The factual heuristic compares
 * content-word counts and adds negation and new-entity penalties. The logical heuristic tests
 * stock phrases before a word-set Jaccard distance; their computed results go through clamp_unit.
 */
#include "core/lite.hpp"

#include <algorithm>
#include <string>

#include "common/text.hpp"
#include "common/unit.hpp"
#include "regex/regex.hpp"

namespace lk::lite {

namespace {

using text::ViewSet;

// Process-wide tables, built on first use and never freed.
const regex::Regex& LITE_WORD_RE() {
  // Initialised on the first call only; every later call returns the same pattern.
  static const regex::Regex& re = regex::Regex::fixed(R"(\b\w+\b)");
  return re;
}

const regex::Regex& LITE_ENTITY_RE() {
  // One or more capitalised ASCII words joined by whitespace: "New York City" is one match, while
  // "NASA" gives none because its second letter is not lower-case.
  static const regex::Regex& re = regex::Regex::fixed(R"(\b[A-Z][a-z]+(?:\s+[A-Z][a-z]+)*\b)");
  return re;
}

const ViewSet* make_set(std::initializer_list<std::string_view> words) {
  // Sized for the word count up front; the set is held through a static pointer and never deleted.
  auto* set = new ViewSet(words.size());
  for (std::string_view w : words) set->insert(w);
  return set;
}

const ViewSet& LITE_NEGATION_WORDS() {
  // Looked up by exact spelling, and its only caller passes sets of lower-cased words.
  static const ViewSet* set =
      make_set({"not",    "no",     "never",  "neither", "nobody", "nothing", "nowhere",  "nor",
                "cannot", "can't",  "don't",  "doesn't", "didn't", "won't",   "wouldn't", "shouldn't",
                "isn't",  "aren't", "wasn't", "weren't", "hasn't", "haven't", "hadn't"});
  return *set;
}

const ViewSet& LITE_STOP_WORDS() {
  // Lower-case, compared exactly against lower-cased words; content_size and the factual
  // intersection both leave its members out.
  static const ViewSet* set = make_set(
      {"a",         "about",   "above",     "after",     "again",      "against", "all",    "am",      "an",
       "and",       "any",     "are",       "aren't",    "as",         "at",      "be",     "because", "been",
       "before",    "being",   "below",     "between",   "both",       "but",     "by",     "can",     "can't",
       "cannot",    "could",   "couldn't",  "did",       "didn't",     "do",      "does",   "doesn't", "doing",
       "don't",     "down",    "during",    "each",      "few",        "for",     "from",   "further", "had",
       "hadn't",    "has",     "hasn't",    "have",      "haven't",    "having",  "he",     "he'd",    "he'll",
       "he's",      "her",     "here",      "here's",    "hers",       "herself", "him",    "himself", "his",
       "how",       "how's",   "i",         "i'd",       "i'll",       "i'm",     "i've",   "if",      "in",
       "into",      "is",      "isn't",     "it",        "it's",       "its",     "itself", "let's",   "me",
       "more",      "most",    "mustn't",   "my",        "myself",     "no",      "nor",    "not",     "of",
       "off",       "on",      "once",      "only",      "or",         "other",   "ought",  "our",     "ours",
       "ourselves", "out",     "over",      "own",       "same",       "shan't",  "she",    "she'd",   "she'll",
       "she's",     "should",  "shouldn't", "so",        "some",       "such",    "than",   "that",    "that's",
       "the",       "their",   "theirs",    "them",      "themselves", "then",    "there",  "there's", "these",
       "they",      "they'd",  "they'll",   "they're",   "they've",    "this",    "those",  "through", "to",
       "too",       "under",   "until",     "up",        "very",       "was",     "wasn't", "we",      "we'd",
       "we'll",     "we're",   "we've",     "were",      "weren't",    "what",    "what's", "when",    "when's",
       "where",     "where's", "which",     "while",     "who",        "who's",   "whom",   "why",     "why's",
       "with",      "won't",   "would",     "wouldn't",  "you",        "you'd",   "you'll", "you're",  "you've",
       "your",      "yours",   "yourself",  "yourselves"});
  return *set;
}

// The matches of a pattern in a text, as views into it.
ViewSet match_set(const regex::Regex& re, std::string_view text, std::size_t expected) {
  // `expected` is passed only as the set's initial size estimate.
  ViewSet out(expected);
  const char* limit = text.data() + text.size();
  re.for_each_match(text, [&](const regex::Match& m) { out.insert(m.text(text), limit); });
  return out;
}

// The words of a text, lower-cased as a whole (so Final_Sigma sees the whole text). The views
// point into `lowered`, which must outlive the set.
struct LiteWords {
  // `lowered` is declared before `words`, so it is built first and `words` is filled with views
  // into a finished string.
  explicit LiteWords(std::string_view text) : lowered(text::to_lower(text)), words(of_lowered(lowered)) {}
  // Declaring the copy constructor, even deleted, suppresses the implicit move constructor too, so
  // a LiteWords stays where it was built.
  LiteWords(const LiteWords&) = delete;  // the views point into `lowered`
  // The capacity estimate for a 400-byte text is 400/8+4 = 54; texts of about 16 KB and longer hit
  // the 2048 cap.
  static ViewSet of_lowered(std::string_view lowered) {
    // About one word per six to eight bytes of ordinary text; a long text repeats most of its
    // words.
    return match_set(LITE_WORD_RE(), lowered, std::min<std::size_t>(lowered.size() / 8 + 4, 2048));
  }
  std::string lowered;
  ViewSet words;
};

// Capitalised ASCII word runs, as written (views into `text`).
ViewSet lite_entity_set(std::string_view text) { return match_set(LITE_ENTITY_RE(), text, 8); }

double jaccard(const ViewSet& a, const ViewSet& b) { return lk::jaccard(a.size(), b.size(), a.count_shared(b)); }

// Only presence counts, so one negation word and three negation words mark a text the same way.
bool negated(const ViewSet& words) { return words.any_shared(LITE_NEGATION_WORDS()); }

// Members that are not stop words.
std::size_t content_size(const ViewSet& words) {
  const ViewSet& stop = LITE_STOP_WORDS();
  std::size_t n = 0;
  words.for_each([&](std::string_view w) { n += !stop.contains(w); });
  return n;
}

}  // namespace

double lite_score(std::string_view premise, std::string_view hypothesis) {
  // An empty text, or one yielding no words, leaves nothing to compare and gives 0.5; the
  // hypothesis is lowered only once the premise has words.
  if (premise.empty() || hypothesis.empty()) return 0.5;
  const LiteWords p(premise);
  if (p.words.empty()) return 0.5;
  const LiteWords h(hypothesis);
  if (h.words.empty()) return 0.5;
  const double j = jaccard(p.words, h.words);
  // Length ratio in bytes: 30 and 120 bytes give 0.25. Both texts are non-empty here, so the
  // divisor is never zero.
  const double r = static_cast<double>(std::min(premise.size(), hypothesis.size())) /
                   static_cast<double>(std::max(premise.size(), hypothesis.size()));
  const ViewSet ep = lite_entity_set(premise);
  const ViewSet eh = lite_entity_set(hypothesis);
  // Entity term: when both sides have entities it is 0.2 × their Jaccard, when neither does it is
  // 0.1, and when only one does it stays 0.
  double t_e = 0.0;
  if (!ep.empty() && !eh.empty())
    t_e = 0.2 * jaccard(ep, eh);
  else if (ep.empty() && eh.empty())
    t_e = 0.2 * 0.5;
  // Agreeing negation adds 0.2 and disagreeing negation adds 0.14.
  const double t_n = negated(p.words) == negated(h.words) ? 0.2 : 0.2 * 0.7;
  // The weights sum to at most 1.0. Identical texts without entities give 0.4+0.2+0.1+0.2 = 0.9,
  // so the divergence is 0.1; with shared entities they reach 1.0 and a divergence of 0.
  const double sim = ((j * 0.4 + r * 0.2) + t_e) + t_n;
  return clamp_unit(1.0 - sim);
}

double heuristic_factual_divergence(std::string_view context, std::string_view text_output) {
  const LiteWords cw(context);
  const LiteWords ow(text_output);
  // The content sets are the word sets without stop words; only their sizes and the size of
  // their intersection are read.
  const ViewSet& stop = LITE_STOP_WORDS();
  const std::size_t c = content_size(cw.words);
  const std::size_t o = content_size(ow.words);
  // A side made only of stop words has nothing to measure and gives 0.5.
  if (c == 0 || o == 0) return 0.5;
  // The smaller set is walked against the larger; the predicate marks stop words, which the
  // content intersection leaves out.
  const ViewSet& small = cw.words.size() <= ow.words.size() ? cw.words : ow.words;
  const ViewSet& large = cw.words.size() <= ow.words.size() ? ow.words : cw.words;
  const std::size_t i = small.count_shared(large, [&](std::string_view w) { return stop.contains(w); });
  const double by_context = static_cast<double>(i) / static_cast<double>(c);
  const double by_output = static_cast<double>(i) / static_cast<double>(o);
  // One minus the better coverage: 3 shared words out of 4 context and 10 output content words
  // give max(0.75, 0.3), so d = 0.25.
  double d = 1.0 - (by_context > by_output ? by_context : by_output);
  // Disagreeing negation adds 0.25. The sum may pass 1, which the final clamp_unit call receives.
  if (negated(cw.words) != negated(ow.words)) d = d + 0.25;
  // One entity of the output that the context does not name is enough.
  const ViewSet context_entities = lite_entity_set(context);
  bool new_entity = false;
  // Each output run must appear as the same whole run in the context: "New York" counts as new
  // against a context naming only "York". The walk stops at the first new one.
  LITE_ENTITY_RE().for_each_match(text_output, [&](const regex::Match& m) {
    new_entity = !context_entities.contains(m.text(text_output));
    return !new_entity;
  });
  if (new_entity) d = d + 0.15;
  return clamp_unit(d);
}

double heuristic_logical_divergence(std::string_view text_output, std::string_view prompt) {
  const std::string o = text::to_lower(text_output);
  // The phrases are tested on the lowered output in this order, and the first two ignore the
  // prompt entirely.
  if (text::contains(o, "consistent with reality")) return 0.1;
  if (text::contains(o, "opposite is true")) return 0.9;
  if (prompt.empty() || text::contains(o, "depends on your perspective")) return 0.5;
  const LiteWords a(prompt);
  // The output is already lowered, so its words come straight from of_lowered; they are views into
  // `o`, which outlives `b`.
  const ViewSet b = LiteWords::of_lowered(o);
  if (a.words.empty() || b.empty()) return 0.5;
  // A word-set Jaccard of 0.25 gives a divergence of 0.75.
  return clamp_unit(1.0 - jaccard(a.words, b));
}

}  // namespace lk::lite
