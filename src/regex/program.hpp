// Thompson NFA over code points, shared by the matchers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "regex/hir.hpp"
#include "regex/literal.hpp"

namespace lk::regex::detail {

struct DfaSlots;

enum class Op : std::uint8_t { Char, Class, Look, Split, Save, Match, Fail };

struct Inst {
  Op op;
  std::uint8_t look;  // Look
  std::uint32_t a;    // Char: code point; Class: class index; Split: preferred; Save: slot; Match: id
  std::uint32_t b;    // next state; Split: the other branch
};

struct CharClass {
  std::array<std::uint64_t, 2> ascii{};  // code points below 128
  Ranges ranges;                         // all of it, for the rest
  bool contains(std::uint32_t c) const {
    if (c < 128) return (ascii[c >> 6] >> (c & 63)) & 1;
    return ranges_contain(ranges, c);
  }
};

// The strategies of a search (exec.cpp) that apply only to some programs, in the order it tries
// them. The backtracker and the Pike VM for the span, which apply to every program, come after
// them (PikeVm, the last step of some forced engines, answers before).
enum class Strategy : std::uint8_t {
  RequiredLiteral,
  RunMatcher,
  LineSequence,
  EndAnchoredReverseDfa,
  EarliestByReverseRuns,
  ForwardReverseDfa,
  PikeVm,
};

// The strategies a search tries (exec.cpp's search_plan), one bit each.
struct SearchPlan {
  std::uint16_t bits = 0;
  bool has(Strategy st) const { return (bits >> static_cast<unsigned>(st)) & 1; }
  void add(Strategy st) { bits = static_cast<std::uint16_t>(bits | 1u << static_cast<unsigned>(st)); }
};

struct Program {
  std::vector<Inst> insts;
  std::vector<CharClass> classes;
  std::uint32_t start = 0;
  std::uint32_t nslots = 2;  // 2 per group, group 0 included
  std::uint32_t npatterns = 1;

  // Prefilter (speed only, never changes a result). A match can begin at offset 0 (when
  // `at_text_start`), right after a byte marked kAfter, or at a byte marked kAt.
  enum : std::uint8_t { kAt = 1, kAfter = 2 };
  bool anchored_start = false;   // every match begins at offset 0
  bool has_first_bytes = false;  // first_bytes is valid
  bool at_text_start = false;
  std::array<std::uint8_t, 256> first_bytes{};
  // The bytes a match that begins right after a line break (kAfter) can begin with, when
  // worked out: a line break followed by none of them is no candidate.
  bool has_line_body = false;
  std::array<std::uint64_t, 4> line_body{};
  int single_first_byte = -1;  // memchr when only one byte is marked
  // When every marked byte is kAt and they form at most four ranges: the ranges, so that 16
  // bytes are tested at a time (first_range_count 0 otherwise).
  std::uint8_t first_range_count = 0;
  std::array<std::array<std::uint8_t, 2>, 4> first_ranges{};
  std::string prefix;           // every match starts with these bytes
  std::size_t prefix_rare = 0;  // offset in prefix of its least common byte (searched first)
  // The search for what every match starts with (at least two bytes, else empty): the prefix,
  // or for a single pattern a longer one where letters may match in either case (`(?i)born`,
  // `ignore x|ignora y`).
  LiteralSearch lead;
  // Consuming states every match begins with, in order (at most kMaxChain); `chain_run` when
  // they all test the same class, so that one failing character rules out every start before
  // it as well.
  std::vector<std::uint32_t> chain;
  bool chain_run = false;
  // A single pattern that begins, right after group 0 opens, with an unbounded run `C{n,}` of
  // the chain's class: a match from a start inside a run of C extends to one from the start
  // before it, so the matchers need not begin a search there.
  bool run_prefix = false;
  // Per first byte of a match, the bytes that may follow it (empty when not worked out): a
  // start whose next byte is not among them is skipped.
  std::vector<std::array<std::uint64_t, 4>> second_bytes;
  // With second_bytes, when few enough: every first byte b has b | 0x20 among fold_first, and
  // every byte that may follow one, likewise, among fold_second, so that starts are sought
  // 16 at a time (case-insensitive words fold onto one value per letter).
  std::vector<std::uint8_t> fold_first, fold_second;
  PairSearch fold_pairs;  // of fold_first and fold_second
  // A single pattern that is an alternation whose branches each begin with at least three known
  // bytes (`(?i)output|response|answer`): the byte sets of each branch's first three. Only
  // where the search is fast (fingerprints found 32 at a time). The DFA tries the folded pair
  // search first where there is one (it scans faster) and turns to these when it drops that.
  FingerprintSearch fingerprints;

  // Per Split state: for each branch, the first bytes it can consume (index into split_masks),
  // or kNoFilter when it may match without consuming. Lets both matchers skip branches that
  // cannot succeed at the next character.
  static constexpr std::uint32_t kNoFilter = 0xFFFFFFFFu;
  std::vector<std::uint32_t> filter_a, filter_b;
  std::vector<std::array<std::uint64_t, 4>> split_masks;

  // A pattern that is one greedy class run `C+`, optionally with a word boundary before and/or
  // after it (`\b\w+\b`), and no groups. With a boundary, C holds word characters only, so a
  // match is a maximal run of C that starts after a non-word character and, with the closing
  // boundary, ends before one: a plain scan finds it (run.hpp), no state sets needed.
  struct Run {
    bool valid = false;
    bool before = false;          // \b ahead of the run
    bool after = false;           // \b behind it
    bool ascii_boundary = false;  // (?-u:\b): word characters are the ASCII ones
    std::uint32_t cls = 0;
    std::array<std::uint8_t, 128> ascii{};  // kInRun | kWord, per ASCII character
    // The ASCII part of C as at most four byte ranges, for testing 16 bytes at a time;
    // nranges is kManyRanges when it takes more.
    std::uint8_t nranges = 0;
    std::array<std::array<std::uint8_t, 2>, 4> ranges{};
  };
  static constexpr std::uint8_t kManyRanges = 0xFF;
  enum : std::uint8_t { kInRun = 1, kWord = 2 };
  Run run;

  // A single pattern that begins at a line start and is a plain sequence: group bounds,
  // assertions, and characters or classes each taken once, at most once or any number of times
  // (`(?m)^\s*[-*•]\s+(.+)$`; `x+` is x then x*). The sequence matcher (sequence.cpp) tries
  // it at each line start and resolves the groups as it goes, without state sets. Empty when
  // the program is not of that shape.
  struct SeqItem {
    enum Kind : std::uint8_t { Save, Look, One, Opt, Star };
    Kind kind;
    bool greedy = true;
    bool is_char = false;   // One/Opt/Star: a code point (arg) rather than a class index
    std::uint32_t arg = 0;  // Save: slot; Look: the assertion; else code point or class
    // One/Opt/Star: the ASCII characters it takes as at most four byte ranges (kManyRanges
    // when it takes more), each as sixteen copies of its first byte and of its width, so that
    // runs are scanned sixteen bytes at a time.
    std::uint8_t nranges = 0;
    std::array<std::array<std::uint8_t, 16>, 4> range_lo{}, range_width{};
    // One/Opt/Star: the ASCII characters it takes, a bit each, so that a test needs no class.
    std::array<std::uint64_t, 2> ascii{};
  };
  static constexpr std::size_t kMaxSeqItems = 64;
  std::vector<SeqItem> sequence;

  // The lazy DFA's cache (dfa.hpp), and for a single pattern the program of the reversed
  // pattern, whose DFA finds where a match starts once its end is known.
  std::shared_ptr<DfaSlots> dfa;
  std::shared_ptr<const Program> reverse;
  // Every match ends at the end of the text (`(a+)+$`): the reversed pattern, run from the end,
  // answers the search alone.
  bool end_anchored = false;

  // A literal every match of a single pattern contains (its bytes, case-sensitive), so a text
  // without it has no match. max_len
  // bounds a match in bytes (kUnboundedLen when it does not): a match holding an occurrence
  // at or after L cannot begin before L + required.size() - max_len.
  std::string required;
  // Other literals every match contains (a few short ones): each must occur as well.
  std::vector<std::string> also_required;
  LiteralSearch required_search;           // of `required`
  std::vector<LiteralSearch> also_search;  // of each of also_required
  std::uint64_t max_len = 0;
  // The whole pattern is the literal `required` (groups allowed, no assertions): its search
  // answers alone.
  bool pure_literal = false;

  // The strategies a search with the default engine tries, per Mode: decided once here rather
  // than at every search.
  std::array<SearchPlan, 2> plans{};
};

inline constexpr std::uint64_t kUnboundedLen = static_cast<std::uint64_t>(-1);

inline constexpr std::size_t kMaxChain = 256;

// The items of prog's sequence, if it has that shape (see Program::sequence); else empty.
std::vector<Program::SeqItem> find_sequence(const Program& prog);

// Compiles translated patterns (one for a Regex, several for a set; pattern i ends in Match i).
Program compile_program(const std::vector<const Translated*>& patterns);

// The program as text, one state a line, then what the analysis found: for debugging and for
// golden tests of the compiler.
std::string dump(const Program& prog);

}  // namespace lk::regex::detail
