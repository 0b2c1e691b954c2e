// Runs the dialect's own test corpus (tests/cpp/regex/data) through the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "regex/regex.hpp"
#include "toml.hpp"

namespace {

namespace fs = std::filesystem;
using lk::regex::Captures;
using lk::regex::Error;
using lk::regex::Match;
using lk::regex::Regex;
using lk::regex::RegexSet;
using toml_lite::Value;

using Spans = std::vector<std::optional<Match>>;

// One corpus test that applies to this engine. expected pairs a pattern id with the spans of its
// groups, group 0 first. limit caps how many matches are compared. compiles false means the
// pattern must fail to compile.
struct Case {
  std::string name;
  bool is_set = false;
  std::vector<std::string> patterns;
  std::string text;
  std::vector<std::pair<std::int64_t, Spans>> expected;  // (pattern id, group spans)
  std::optional<std::int64_t> limit;
  bool compiles = true;
};

// Cases that fail only because ICU 72 carries Unicode 15.0 and the dialect's tables 16.0.
// None so far; an entry names the case and the code points involved.
const std::set<std::string> kUnicodeVersionSkips = {};

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      if (e == 'x' && i + 3 < s.size()) {
        // std::stoi with base 16 throws on digits that are not hex, which aborts the load.
        out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
        i += 4;
        continue;
      }
      const char* simple = nullptr;
      switch (e) {
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        case '\\': simple = "\\"; break;
        default: break;
      }
      if (simple) {
        out += simple;
        i += 2;
        continue;
      }
      if (e == '0') {
        out += '\0';
        i += 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::optional<Match> span_of(const Value& v) {
  // An empty array marks a group that did not take part. Otherwise the first two numbers are its
  // start and end.
  if (v.items.empty()) return std::nullopt;
  return Match{static_cast<std::size_t>(v.items[0].num), static_cast<std::size_t>(v.items[1].num)};
}

// Accepts three shapes. A table gives an id with span or spans, as used by set cases. A flat array
// of integers is one span for group 0. An array of arrays gives one span per group, all with
// pattern id 0.
std::pair<std::int64_t, Spans> groups_of(const Value& m) {
  if (m.kind == Value::Kind::Table) {
    std::int64_t id = m.get("id")->num;
    Spans spans;
    if (const Value* many = m.get("spans")) {
      for (const Value& x : many->items) spans.push_back(span_of(x));
    } else {
      spans.push_back(span_of(*m.get("span")));
    }
    return {id, spans};
  }
  if (!m.items.empty() && m.items[0].kind == Value::Kind::Int) return {0, {span_of(m)}};
  Spans spans;
  for (const Value& x : m.items) spans.push_back(span_of(x));
  return {0, spans};
}

std::string str_field(const Value& t, const char* key, const char* dflt) {
  const Value* v = t.get(key);
  return v ? v->str : dflt;
}
bool bool_field(const Value& t, const char* key, bool dflt) {
  const Value* v = t.get(key);
  return v ? v->flag : dflt;
}

// Why a case does not apply to a text engine, or "" when it does. Sets `is_set`.
std::string skip_reason(const Value& t, bool& is_set) {
  const Value* re = t.get("regex");
  std::size_t npat = re->kind == Value::Kind::String ? 1 : re->items.size();
  if (t.get("bounds")) return "searches inside bounds (not an option we offer)";
  if (!bool_field(t, "utf8", true)) return "utf8 = false (byte-level matching)";
  if (t.get("line-terminator")) return "custom line terminator (not an option we offer)";
  std::string sk = str_field(t, "search-kind", "leftmost");
  std::string mk = str_field(t, "match-kind", "leftmost-first");
  bool anchored = bool_field(t, "anchored", false);
  const Value* lim = t.get("match-limit");
  if (re->kind == Value::Kind::String && sk == "leftmost" && mk == "leftmost-first") {
    if (anchored && !(lim && lim->num == 1)) return "anchored search beyond the first match";
    is_set = false;
    return "";
  }
  if (sk == "overlapping" && mk == "all" && !anchored) {
    is_set = true;
    return "";
  }
  if (npat == 0) return "empty pattern list with a leftmost search";
  if (sk == "earliest") return "earliest search kind";
  if (mk == "leftmost-longest") return "leftmost-longest match kind";
  if (mk == "all") return "match kind all without overlapping search";
  if (sk == "overlapping") return "overlapping search with leftmost match kind";
  return "multi-pattern leftmost search";
}

struct Corpus {
  std::vector<Case> cases;
  std::map<std::string, std::map<std::string, int>> skipped;  // group -> reason -> count
};

// Collects the .toml files of the data directory and its fowler subdirectory. Sorting them by path
// makes the case order and the skip table the same on every run. A group is the file stem,
// prefixed with "fowler/" for the subdirectory.
Corpus load(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().extension() == ".toml") files.push_back(e.path());
  }
  for (const auto& e : fs::directory_iterator(root / "fowler")) {
    if (e.path().extension() == ".toml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  Corpus corpus;
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string content = ss.str();
    std::string group =
        path.parent_path().filename() == "fowler" ? "fowler/" + path.stem().string() : path.stem().string();
    for (const Value& t : toml_lite::Reader(content).array_of_tables("test")) {
      bool is_set = false;
      std::string why = skip_reason(t, is_set);
      if (!why.empty()) {
        corpus.skipped[group][why]++;
        continue;
      }
      Case c;
      c.name = group + "/" + t.get("name")->str;
      c.is_set = is_set;
      std::string prefix;
      // The corpus flags become inline prefixes, (?i) and (?-u), placed before every pattern of
      // the case.
      if (bool_field(t, "case-insensitive", false)) prefix += "(?i)";
      if (!bool_field(t, "unicode", true)) prefix += "(?-u)";
      const Value* re = t.get("regex");
      if (re->kind == Value::Kind::String) {
        c.patterns.push_back(prefix + re->str);
      } else {
        for (const Value& p : re->items) c.patterns.push_back(prefix + p.str);
      }
      c.text = t.get("haystack")->str;
      if (bool_field(t, "unescape", false)) c.text = unescape(c.text);
      for (const Value& m : t.get("matches")->items) c.expected.push_back(groups_of(m));
      if (const Value* lim = t.get("match-limit")) c.limit = lim->num;
      c.compiles = bool_field(t, "compiles", true);
      corpus.cases.push_back(std::move(c));
    }
  }
  return corpus;
}

std::string show(const Spans& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += s[i] ? "(" + std::to_string(s[i]->start) + "," + std::to_string(s[i]->end) + ")" : "None";
  }
  return out + "]";
}

// "" when the case passes, else what went wrong.
std::string run_single(const Case& c) {
  auto compiled = Regex::compile(c.patterns[0]);
  if (!c.compiles) {
    return std::holds_alternative<Error>(compiled) ? "" : "compiled but should not";
  }
  if (auto* e = std::get_if<Error>(&compiled)) return "does not compile: " + e->text();
  const Regex& re = std::get<Regex>(compiled);
  // Without a match-limit, the largest size_t means no cap.
  std::size_t limit = c.limit ? static_cast<std::size_t>(*c.limit) : static_cast<std::size_t>(-1);

  std::vector<Spans> want;
  for (const auto& e : c.expected) want.push_back(e.second);

  std::vector<Captures> caps = re.captures_iter(c.text);
  if (caps.size() > limit) caps.resize(limit);
  std::vector<Spans> got;
  for (const Captures& cap : caps) {
    Spans s = cap.groups;
    // When the expected matches list only the whole match, the extra groups are dropped so that
    // only group 0 is compared.
    if (!want.empty() && want[0].size() == 1) s.resize(1);
    got.push_back(s);
  }
  if (got != want) {
    std::string msg = "captures: want";
    for (const auto& s : want) msg += " " + show(s);
    msg += "; got";
    for (const auto& s : got) msg += " " + show(s);
    return msg;
  }
  std::vector<Match> found = re.find_iter(c.text);
  if (found.size() > limit) found.resize(limit);
  std::vector<Match> want0;
  // Every expected match has a group 0 span here, so the dereference reads it.
  for (const auto& s : want) want0.push_back(*s[0]);
  if (found != want0) return "find_iter differs from captures";
  if (re.is_match(c.text) != !want.empty()) return "is_match differs";
  return "";
}

// Expected ids are gathered into a std::set, which removes duplicates and sorts them.
// RegexSet::matches must therefore report each matching pattern once, in ascending order.
std::string run_set(const Case& c) {
  std::vector<std::string_view> views(c.patterns.begin(), c.patterns.end());
  auto compiled = RegexSet::compile(views);
  if (!c.compiles) return std::holds_alternative<Error>(compiled) ? "" : "compiled but should not";
  if (auto* e = std::get_if<Error>(&compiled)) return "does not compile: " + e->text();
  const RegexSet& set = std::get<RegexSet>(compiled);
  std::set<std::size_t> ids;
  for (const auto& e : c.expected) ids.insert(static_cast<std::size_t>(e.first));
  std::vector<std::size_t> want(ids.begin(), ids.end());
  std::vector<std::size_t> got = set.matches(c.text);
  if (got != want) return "set matches differ";
  if (set.is_match(c.text) != !want.empty()) return "set is_match differs";
  return "";
}

fs::path data_dir() {
  // LK_REGEX_DATA overrides the location. Otherwise the path is relative to the working directory.
  const char* env = std::getenv("LK_REGEX_DATA");
  return env ? fs::path(env) : fs::path("tests/cpp/regex/data");
}

// Every case runs, and failures are collected and reported after the summary, so one run lists
// them all. The counts include cases skipped for the Unicode version, because they are counted
// before the skip.
TEST(RegexConformance, CorpusPasses) {
  Corpus corpus = load(data_dir());
  int singles = 0, sets = 0, passed_single = 0, passed_set = 0, version_skips = 0;
  std::vector<std::string> failures;
  for (const Case& c : corpus.cases) {
    (c.is_set ? sets : singles)++;
    if (kUnicodeVersionSkips.count(c.name)) {
      ++version_skips;
      continue;
    }
    std::string err = c.is_set ? run_set(c) : run_single(c);
    if (err.empty()) {
      (c.is_set ? passed_set : passed_single)++;
    } else {
      // The message shows the first pattern even for a set case.
      failures.push_back(c.name + " (" + c.patterns[0] + "): " + err);
    }
  }
  std::printf(
      "regex corpus: %d single cases (is_match, all matches, all captures), %d passed; "
      "%d set cases, %d passed; %d skipped for the Unicode version\n",
      singles, passed_single, sets, passed_set, version_skips);
  std::printf("skipped, by group and reason:\n");
  for (const auto& [group, reasons] : corpus.skipped) {
    for (const auto& [why, n] : reasons) std::printf("  %-24s %4d  %s\n", group.c_str(), n, why.c_str());
  }
  std::printf("  %-24s  all  written for a small ASCII-only engine, not the main suite\n", "regex-lite");
  // Each failure is added separately, so the test fails once per broken case without stopping.
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // The corpus as documented: a change here means cases were lost or misclassified.
  EXPECT_EQ(singles, 921);
  EXPECT_EQ(sets, 50);
}

}  // namespace
