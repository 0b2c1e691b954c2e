/*
 * Scores pairs of texts with light lexical heuristics. Words come from a regex run over the
 * lower-cased text, and capitalised runs from the text as written; both are compared through
 * Jaccard ratios or shared counts, and fixed negation and stop-word tables adjust the result.
 * lite_score blends word overlap, length ratio, entity overlap and negation agreement into a
 * similarity and returns one minus it. heuristic_factual_divergence measures content-word coverage
 * and adds penalties for negation mismatch and unseen entities. heuristic_logical_divergence tries
 * fixed phrases first and then falls back to word Jaccard. Every result lies in [0, 1], and the
 * word sets are views into lower-cased strings that the caller keeps alive.
 */
#include "core/compute.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/text.hpp"
#include "regex/regex.hpp"

namespace lk::compute {

namespace {

using Set = std::unordered_set<std::string_view>;

// Process-wide tables, built on first use and never freed.
const regex::Regex& LITE_WORD_RE() {
  static const regex::Regex* re = new regex::Regex(R"(\b\w+\b)");
  return *re;
}

const regex::Regex& LITE_ENTITY_RE() {
  // Runs of capitalised words joined by whitespace, ASCII letters only: "New York City" is one
  // match, while "NASA" gives none because each letter after the first must be lower case.
  static const regex::Regex* re = new regex::Regex(R"(\b[A-Z][a-z]+(?:\s+[A-Z][a-z]+)*\b)");
  return *re;
}

const Set& LITE_NEGATION_WORDS() {
  static const Set* set = new Set{"not",   "no",      "never",  "neither",  "nobody",    "nothing", "nowhere", "nor",
                                  "cannot", "can't",  "don't",  "doesn't",  "didn't",    "won't",   "wouldn't",
                                  "shouldn't", "isn't", "aren't", "wasn't", "weren't",   "hasn't",  "haven't",
                                  "hadn't"};
  return *set;
}

const Set& LITE_STOP_WORDS() {
  static const Set* set = new Set{
      "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are", "aren't", "as", "at",
      "be", "because", "been", "before", "being", "below", "between", "both", "but", "by", "can", "can't", "cannot",
      "could", "couldn't", "did", "didn't", "do", "does", "doesn't", "doing", "don't", "down", "during", "each", "few",
      "for", "from", "further", "had", "hadn't", "has", "hasn't", "have", "haven't", "having", "he", "he'd", "he'll",
      "he's", "her", "here", "here's", "hers", "herself", "him", "himself", "his", "how", "how's", "i", "i'd", "i'll",
      "i'm", "i've", "if", "in", "into", "is", "isn't", "it", "it's", "its", "itself", "let's", "me", "more", "most",
      "mustn't", "my", "myself", "no", "nor", "not", "of", "off", "on", "once", "only", "or", "other", "ought", "our",
      "ours", "ourselves", "out", "over", "own", "same", "shan't", "she", "she'd", "she'll", "she's", "should",
      "shouldn't", "so", "some", "such", "than", "that", "that's", "the", "their", "theirs", "them", "themselves",
      "then", "there", "there's", "these", "they", "they'd", "they'll", "they're", "they've", "this", "those",
      "through", "to", "too", "under", "until", "up", "very", "was", "wasn't", "we", "we'd", "we'll", "we're",
      "we've", "were", "weren't", "what", "what's", "when", "when's", "where", "where's", "which", "while", "who",
      "who's", "whom", "why", "why's", "with", "won't", "would", "wouldn't", "you", "you'd", "you'll", "you're",
      "you've", "your", "yours", "yourself", "yourselves"};
  return *set;
}

// The matches of LITE_WORD_RE in an already lower-cased text (views into it).
Set words_of_lowered(std::string_view lowered) {
  Set out;
  // Inserting into a set collapses repeated words, so every later ratio counts distinct words
  // only.
  for (const auto& m : LITE_WORD_RE().find_iter(lowered)) out.insert(m.text(lowered));
  return out;
}

// The words of a text, lower-cased as a whole (so Final_Sigma sees the whole text). The views
// point into `lowered`, which must outlive the set.
Set lite_word_set(std::string_view text, std::string& lowered) {
  lowered = text::to_lower(text);
  return words_of_lowered(lowered);
}

// Capitalised ASCII word runs, as written (views into `text`).
Set lite_entity_set(std::string_view text) {
  Set out;
  // Matched on the original text so that case survives, which makes entity comparisons
  // case-sensitive.
  for (const auto& m : LITE_ENTITY_RE().find_iter(text)) out.insert(m.text(text));
  return out;
}

Set without_stop_words(const Set& words) {
  Set out;
  const Set& stop = LITE_STOP_WORDS();
  for (std::string_view w : words)
    if (!stop.count(w)) out.insert(w);
  return out;
}

std::size_t shared(const Set& a, const Set& b) {
  // Probing the larger set for each member of the smaller one keeps the cost proportional to the
  // smaller size.
  const Set& small = a.size() <= b.size() ? a : b;
  const Set& large = a.size() <= b.size() ? b : a;
  std::size_t n = 0;
  for (std::string_view w : small) n += large.count(w);
  return n;
}

// |a ∩ b| / |a ∪ b|, one division of the two counts.
double jaccard(const Set& a, const Set& b) {
  const std::size_t inter = shared(a, b);
  // The union is |a| + |b| minus the overlap, and every caller passes two non-empty sets, so it is
  // never zero. For example, {x, y, z} and {y, z, w} share 2 of 4, giving 0.5.
  return static_cast<double>(inter) / static_cast<double>(a.size() + b.size() - inter);
}

bool negated(const Set& words) {
  const Set& neg = LITE_NEGATION_WORDS();
  for (std::string_view w : words)
    if (neg.count(w)) return true;
  return false;
}

double clamp_unit(double d) { return d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d); }

}  // namespace

double lite_score(std::string_view premise, std::string_view hypothesis) {
  // An empty side carries no evidence either way, so the neutral 0.5 is returned.
  if (premise.empty() || hypothesis.empty()) return 0.5;
  std::string lp, lh;
  const Set p = lite_word_set(premise, lp);
  const Set h = lite_word_set(hypothesis, lh);
  // A non-empty text can still have no word characters, as in "!!!", which also gives the neutral
  // value.
  if (p.empty() || h.empty()) return 0.5;
  const double j = jaccard(p, h);
  // Byte-length ratio in (0, 1]; both lengths are non-zero at this point.
  const double r = static_cast<double>(std::min(premise.size(), hypothesis.size())) /
                   static_cast<double>(std::max(premise.size(), hypothesis.size()));
  const Set ep = lite_entity_set(premise);
  const Set eh = lite_entity_set(hypothesis);
  double t_e = 0.0;
  // Entity term: 0.2 times the entity Jaccard when both sides have entities, 0.1 when neither
  // does, and 0 when only one does.
  if (!ep.empty() && !eh.empty())
    t_e = 0.2 * jaccard(ep, eh);
  else if (ep.empty() && eh.empty())
    t_e = 0.2 * 0.5;
  // 0.2 when both sides or neither side contain a negation word, and 0.14 when exactly one does.
  const double t_n = negated(p) == negated(h) ? 0.2 : 0.2 * 0.7;
  // At most 0.4 + 0.2 + 0.2 + 0.2 = 1. For two identical texts without entities: 0.4 + 0.2 + 0.1 +
  // 0.2 = 0.9, so the score is about 0.1.
  const double sim = ((j * 0.4 + r * 0.2) + t_e) + t_n;
  return clamp_unit(1.0 - sim);
}

double heuristic_factual_divergence(std::string_view context, std::string_view text_output) {
  std::string lc, lo;
  const Set cw = lite_word_set(context, lc);
  const Set ow = lite_word_set(text_output, lo);
  // Stop words are dropped only for coverage; the negation test below uses the full sets, because
  // words such as "not" are also stop words.
  const Set c = without_stop_words(cw);
  const Set o = without_stop_words(ow);
  // A text made only of stop words yields the neutral 0.5.
  if (c.empty() || o.empty()) return 0.5;
  const std::size_t i = shared(c, o);
  const double by_context = static_cast<double>(i) / static_cast<double>(c.size());
  const double by_output = static_cast<double>(i) / static_cast<double>(o.size());
  // The better of the two coverages counts. An output whose 4 content words all appear in a
  // 10-word context gives by_output = 1, so d = 0.
  double d = 1.0 - (by_context > by_output ? by_context : by_output);
  // The negation penalty applies when exactly one side contains a negation word.
  if (negated(cw) != negated(ow)) d = d + 0.25;
  const Set context_entities = lite_entity_set(context);
  // A single 0.15 penalty applies if any output entity is missing from the context, compared as
  // written; the break keeps it from stacking.
  for (std::string_view e : lite_entity_set(text_output)) {
    if (!context_entities.count(e)) {
      d = d + 0.15;
      break;
    }
  }
  // The penalties can push d to 1.25, so it is clamped back to 1.
  return clamp_unit(d);
}

double heuristic_logical_divergence(std::string_view text_output, std::string_view prompt) {
  const std::string o = text::to_lower(text_output);
  // The phrase checks run in order and the first match wins: an output containing both phrases
  // gives 0.1.
  if (text::contains(o, "consistent with reality")) return 0.1;
  if (text::contains(o, "opposite is true")) return 0.9;
  if (prompt.empty() || text::contains(o, "depends on your perspective")) return 0.5;
  std::string lp;
  const Set a = lite_word_set(prompt, lp);
  // The output is already lower-cased, so its words are taken directly as views into o.
  const Set b = words_of_lowered(o);
  if (a.empty() || b.empty()) return 0.5;
  return clamp_unit(1.0 - jaccard(a, b));
}

}  // namespace lk::compute
