// How a search picks among the matchers.
//
// search() below tries these strategies in order; each either answers or says the case is not
// its own (or that it gave up), and the next one takes over. Which of them can apply to a
// program is decided once, when it is compiled (search_plan): a search runs only that list.
//   1. required_literal: every match holds a literal that is searched for first; absent, there is
//      no match; a pattern that is only that literal is answered there; otherwise its first
//      occurrence narrows where the match may start.
//   2. run_matcher (run.hpp), for programs that are one class run with optional word boundaries
//      (`\b\w+\b`): a 64-byte block scan, no states at all. Always answers.
//   3. line_sequence (sequence.cpp), for programs that begin at a line start and are a plain
//      sequence of items (`(?m)^\s*[-*•]\s+(.+)$`): each line start is tried depth-first, item by
//      item, the groups found on the way. Gives up only where its marks outgrow their window.
//   4. end_anchored_reverse_dfa: every match ends at the end of the text, so the reversed
//      pattern's lazy DFA (dfa.hpp) run back from there finds the leftmost start.
//   5. earliest_by_reverse_runs: "is there a match" where every match ends just after one ASCII
//      byte: the reversed DFA runs back from each occurrence of that byte.
//   6. forward_reverse_dfa: the end of the leftmost-first match in one forward DFA pass, its start
//      from the reversed DFA run backwards from that end; the prefilters skip ahead whenever the
//      forward DFA is back in its start state. The DFAs give up when their bounded cache keeps
//      filling up after little progress.
//   7. backtracker_windows (backtrack.cpp): the bounded backtracker over a window of positions,
//      depth-first in priority order, with a visited bit per (state, position) so that no pair is
//      explored twice. The window holds at most kVisitedBits / states positions (and never more
//      than kMaxWindow); when the backtracker gives up it says where, and the window slides on
//      only if it moved by half a window or more.
//   8. pikevm_span (pikevm.cpp): the Pike VM from where the backtracker stopped: all threads in
//      lock step, in priority order, each state at most once per position. A pattern that opens
//      with an unbounded run of one class (`[A-Za-z0-9+/]{60,}=`) starts no thread inside such a
//      run: the thread from the run's first character covers every match a later one could find.
//      Always answers.
// Inside the matchers, the prefilters (prefilter.cpp) skip starts where no match can begin: the
// literal every match begins with (its letters in either case where the pattern folds them;
// literal.hpp), the first three bytes of each branch of an alternation (a fingerprint search,
// literal.hpp), a single first byte, up to four first-byte ranges or the first-byte table; the
// table of second bytes then drops starts whose next byte cannot follow (found 16 starts at a
// time when the pairs fold onto few byte values, as case-insensitive words do). Speed only.
// Groups: the DFA or the VM finds only the match span; a second, anchored pass over just that span
// (backtracker when the span fits its window, else the VM with all slots) fills them
// (Search::found_with_groups).
//
// Why the whole stays linear: each step visits a (state, position) pair at most once within
// its own structure. A DFA step is one table lookup, or one new state built in O(states); its
// cache resets count as steps, and a search that thrashes stops after work bounded by the text
// it covered. The backtracker's visited bits cover its window, and a window is only
// abandoned after progress of half its length, so the windows together cover each position a
// bounded number of times; the VM is O(states) per position; the group pass runs over the match
// span, which the span pass has already paid for. Which of them runs depends on the pattern and
// the match, never on how long the rest of the text is. linear_test.cpp counts the steps
// (thread_step_count) and fails on any growth above linear.
#include "regex/exec.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/interrupt.hpp"
#include "regex/dfa.hpp"
#include "regex/matchers.hpp"
#include "regex/run.hpp"

namespace lk::regex::detail {
namespace {

// Visited bits the backtracker may use: states × positions. Its window of positions is also
// capped, so that which matcher does the work depends on the pattern and the match, never on
// how long the rest of the text is.
constexpr std::size_t kVisitedBits = 256 * 1024 * 8;
constexpr std::size_t kMaxWindow = 8192;
// How far past the search start the forward DFA must have restarted for the reversed one to
// stop there.
constexpr std::size_t kFarRestart = 1024;

// One search in progress: what was asked, and what the strategies have narrowed it to. The
// text and the step count are search()'s own, as the matchers take them by reference: a Search
// itself is never handed on, so that it lives in registers.
struct Search {
  const Program& prog;
  const Hay& h;
  std::size_t start, end;
  bool anchored;
  Mode mode;
  std::size_t* slots;
  std::uint32_t nslots;
  Engine engine;
  Cache& c;
  std::uint64_t& steps;

  // Positions the backtracker can track (a forced backtracker takes the whole range, so it
  // never gives up).
  std::size_t window() const {
    return engine == Engine::Backtrack ? end - start + 2 : std::min(kVisitedBits / prog.insts.size(), kMaxWindow);
  }

  // Reports the match [ms, me) in slots 0 and 1, as many as the caller has.
  bool found(std::size_t ms, std::size_t me) {
    if (nslots >= 1) slots[0] = ms;
    if (nslots >= 2) slots[1] = me;
    return true;
  }

  // Reports a match known to span [ms, me]: the groups, if wanted, from an anchored pass over it.
  bool found_with_groups(std::size_t ms, std::size_t me) {
    if (nslots <= 2) return found(ms, me);
    if ((me - ms + 1) <= window()) {
      std::size_t unused = 0;
      if (backtrack_search(prog, h, nslots, c, steps, ms, me, me, true, slots, unused) == Bt::Found) return true;
    }
    return pikevm_search(prog, h, nslots, c, steps, ms, me, true, Mode::Leftmost, slots);
  }
};

// What a strategy says: whether there is a match, or nothing (std::nullopt: not its case, or it
// gave up). Like std::optional<bool>, in one byte, so that it is returned and tested in one
// register.
class Answer {
 public:
  Answer(bool found) : v_(found ? kYes : kNo) {}
  Answer(std::nullopt_t) : v_(kNone) {}
  Answer(std::optional<bool> a) : v_(a ? (*a ? kYes : kNo) : kNone) {}
  explicit operator bool() const { return v_ != kNone; }
  bool operator*() const { return v_ == kYes; }

 private:
  enum : std::uint8_t { kNo, kYes, kNone };
  std::uint8_t v_;
};

// Every match holds the required literal: none in the range, no match. The first occurrence
// also bounds where the match may start (it holds that one or a later one), so the search
// narrows to the part that can hold one.
Answer required_literal(Search& s) {
  const Program& prog = s.prog;
  std::uint64_t hits = 0;
  const std::size_t at = find_literal(s.h.p, s.start, s.end, prog.required_search, hits);
  bool absent = at == kNoPos;
  for (std::size_t k = 0; k < prog.also_search.size() && !absent; ++k)
    absent = find_literal(s.h.p, s.start, s.end, prog.also_search[k], hits) == kNoPos;
  s.c.steps += hits;
  s.c.poll.add(hits);
  if (absent) return false;
  if (prog.pure_literal) {
    if (s.anchored && at != s.start) return false;
    if (s.nslots <= 2 || s.mode == Mode::Earliest) return s.found(at, at + prog.required.size());
    // Groups inside a literal: one anchored pass over the known span.
    s.start = at;
    s.end = at + prog.required.size();
    s.anchored = true;
  } else if (prog.max_len != kUnboundedLen && at + prog.required.size() - s.start > prog.max_len) {
    if (s.anchored) return false;
    std::size_t ms = at + prog.required.size() - prog.max_len;
    while (ms > s.start && (s.h.p[ms] & 0xC0) == 0x80) --ms;  // a match begins on a character
    s.start = ms;
  }
  return std::nullopt;
}

// Programs that are one class run with optional word boundaries: the run matcher always answers.
// (Its callback only notes the span: one that held the Search would hand it on.)
bool run_matcher(Search& s) {
  std::size_t span[2] = {kNoPos, kNoPos};
  run_matches(s.prog, s.h.p, s.h.len, s.start, s.end, s.anchored, s.steps, [&span](std::size_t ms, std::size_t me) {
    span[0] = ms;
    span[1] = me;
    return false;
  });
  if (span[0] == kNoPos) return false;
  if (s.nslots >= 2) s.found(span[0], span[1]);
  return true;
}

// Line-start sequences (`(?m)^\s*[-*•]\s+(.+)$`): the sequence matcher tries each line start
// and has the groups when it has the match. It gives up only where its marks would cover too
// many positions.
Answer line_sequence(Search& s) {
  return sequence_search(s.prog, s.h, s.start, s.end, s.anchored, s.slots, s.nslots, s.c, s.steps);
}

// Every match ends at the end of the text: the reversed DFA's leftmost start from there is the
// answer.
Answer end_anchored_reverse_dfa(Search& s) {
  const Program& prog = s.prog;
  if (s.end != s.h.len) return std::nullopt;
  std::size_t ms = s.start;
  const DfaResult r = dfa_find_start(*prog.reverse, s.h.p, s.h.len, s.start, s.h.len, ms, s.steps);
  if (r == DfaResult::NotFound || (r == DfaResult::Found && s.anchored && ms != s.start)) return false;
  if (r == DfaResult::GaveUp) return std::nullopt;
  if (s.mode == Mode::Earliest) return true;
  return s.found_with_groups(ms, s.h.len);
}

// "Is there a match" where every match ends just after one ASCII byte (the reversed pattern's
// only first byte, `=` of `[A-Za-z0-9+/]{60,}={1,2}`): the reversed DFA runs back from each
// occurrence and stops at the first match it meets. Sound because a match ends after such a
// byte or does not exist. The runs back may cost about as much as the text they stand for;
// beyond that the forward scan takes over.
bool ends_after_one_ascii_byte(const Program& back) {
  const int b = back.single_first_byte;
  return back.has_first_bytes && !back.at_text_start && b >= 0 && b < 0x80 &&
         back.first_bytes[static_cast<std::size_t>(b)] == Program::kAt;
}

Answer earliest_by_reverse_runs(Search& s) {
  if (s.anchored) return std::nullopt;
  const Program& back = *s.prog.reverse;
  const int b = back.single_first_byte;
  const Hay& h = s.h;
  std::uint64_t& steps = s.steps;
  constexpr std::uint64_t kPerRun = 64;  // the fixed cost of a run back, in steps
  std::uint64_t spent = 0;
  std::size_t from = s.start;
  for (;;) {
    const void* f = from < s.end ? std::memchr(h.p + from, b, s.end - from) : nullptr;
    const std::size_t hit = f ? static_cast<std::size_t>(static_cast<const unsigned char*>(f) - h.p) : s.end;
    steps += (hit - from) / 16 + 1;
    if (!f) return false;
    const std::size_t e = hit + 1;
    const std::uint64_t before = steps;
    std::size_t ms = s.start;
    const DfaResult r = dfa_find_start(back, h.p, h.len, s.start, e, ms, steps, true);
    if (r == DfaResult::Found) return true;
    if (r == DfaResult::GaveUp) return std::nullopt;
    spent += steps - before + kPerRun;
    if (spent > (e - s.start) + 4 * kPerRun) return std::nullopt;
    from = e;
  }
}

// The lazy DFA finds where the match ends, its reversed twin where it starts.
Answer forward_reverse_dfa(Search& s) {
  const Program& prog = s.prog;
  const Hay& h = s.h;
  std::size_t me = 0, lo = s.start;
  const DfaResult r =
      dfa_find_end(prog, h.p, h.len, s.start, s.end, s.anchored, s.mode == Mode::Earliest, me, s.steps, &lo);
  if (r == DfaResult::NotFound) return false;
  if (r == DfaResult::GaveUp) return std::nullopt;
  if (s.mode == Mode::Earliest) return true;
  // The reversed scan need not go back past where the forward one last restarted. A scan that
  // reaches its lower bound works out the assertions there, a transition the cache does not
  // keep: worth it only where the bound saves a long way back (`earth.*?population`), and one
  // character lower, where the scan usually dies first.
  if (lo - s.start >= kFarRestart) {
    --lo;
    while (lo > s.start && (h.p[lo] & 0xC0) == 0x80) --lo;
  } else {
    lo = s.start;
  }
  std::size_t ms = s.start;
  if (s.anchored || dfa_find_start(*prog.reverse, h.p, h.len, lo, me, ms, s.steps) == DfaResult::Found)
    return s.found_with_groups(ms, me);
  return std::nullopt;
}

// The backtracker over windows of positions; when it gives up, the search goes on from where
// it stopped.
Answer backtracker_windows(Search& s) {
  const std::size_t window = s.window();
  std::size_t pos = s.start;
  if (window >= 2) {
    for (;;) {
      std::size_t limit = s.end - pos < window ? s.end : pos + window - 1;
      std::size_t gave_up_at = pos;
      const std::uint64_t before = s.steps;
      Bt r = backtrack_search(s.prog, s.h, s.nslots, s.c, s.steps, pos, s.end, limit, s.anchored, s.slots, gave_up_at);
      s.c.poll.add(s.steps - before);
      if (r == Bt::Found) return true;
      if (r == Bt::NotFound) return false;
      // Slide the window when it moved far enough to keep the total work linear.
      if (!s.anchored && gave_up_at - pos >= window / 2) {
        pos = gave_up_at;
        continue;
      }
      pos = gave_up_at;
      break;
    }
  }
  if (s.anchored && pos != s.start) return false;
  s.start = pos;
  return std::nullopt;
}

// The Pike VM over the whole range, groups and all.
bool pikevm(Search& s) {
  return pikevm_search(s.prog, s.h, s.mode == Mode::Earliest ? 0 : s.nslots, s.c, s.steps, s.start, s.end, s.anchored,
                       s.mode, s.slots);
}

// The Pike VM for the span; the groups, if wanted, from a second anchored pass over it.
bool pikevm_span(Search& s) {
  std::size_t span[2] = {kUnset, kUnset};
  const std::uint32_t span_slots = s.mode == Mode::Earliest ? 0 : std::min<std::uint32_t>(s.nslots, 2);
  if (!pikevm_search(s.prog, s.h, span_slots, s.c, s.steps, s.start, s.end, s.anchored, s.mode, span)) return false;
  if (s.mode == Mode::Earliest) return true;
  return s.found_with_groups(span[0], span[1]);
}

}  // namespace

// Which of the strategies of the map above can answer for prog, with this engine and mode: a
// forced engine keeps only its own (Literal, Sequence and Pike then finish in the Pike VM).
SearchPlan search_plan(const Program& prog, Engine engine, Mode mode) {
  SearchPlan p;
  const bool all = engine == Engine::Auto, dfa = all || engine == Engine::Dfa;
  if ((all || engine == Engine::Literal) && !prog.required.empty()) {
    p.add(Strategy::RequiredLiteral);
    if (engine == Engine::Literal) p.add(Strategy::PikeVm);
  }
  if (all && prog.run.valid) p.add(Strategy::RunMatcher);
  if ((all || engine == Engine::Sequence) && !prog.sequence.empty() && mode == Mode::Leftmost)
    p.add(Strategy::LineSequence);
  if (engine == Engine::Sequence) p.add(Strategy::PikeVm);
  if (dfa && prog.reverse) {
    if (prog.end_anchored) p.add(Strategy::EndAnchoredReverseDfa);
    if (prog.dfa && mode == Mode::Earliest && ends_after_one_ascii_byte(*prog.reverse))
      p.add(Strategy::EarliestByReverseRuns);
    if (prog.dfa) p.add(Strategy::ForwardReverseDfa);
  }
  if (engine == Engine::Pike) p.add(Strategy::PikeVm);
  return p;
}

Cache& cache() {
  thread_local Cache c;
  return c;
}

std::uint64_t& thread_steps() { return cache().steps; }

void poll_interrupt(std::uint64_t units) { cache().poll.add(units); }

bool search(const Program& prog, std::string_view text, std::size_t start, std::size_t end, bool anchored, Mode mode,
            std::size_t* slots, std::uint32_t nslots, Engine engine) {
  if (start > end) return false;
  const Hay h{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
  if (engine == Engine::Reference) {
    Cache& c = cache();
    StepFlush steps{c};
    return pikevm_search(prog, h, mode == Mode::Earliest ? 0 : nslots, c, steps.n, start, end, anchored, mode, slots,
                         true);
  }
  if (prog.anchored_start) {
    if (start > 0) return false;
    anchored = true;
  }
  const SearchPlan plan =
      engine == Engine::Auto ? prog.plans[static_cast<std::size_t>(mode)] : search_plan(prog, engine, mode);
  Cache& c = cache();
  StepFlush steps{c};
  Search s{prog, h, start, end, anchored, mode, slots, nslots, engine, c, steps.n};
  // The strategies of the map above, in its order: those of the plan, then the two that apply
  // to every program.
  using enum Strategy;
  if (plan.has(RequiredLiteral)) {
    if (const Answer a = required_literal(s)) return *a;
  }
  if (plan.has(RunMatcher)) return run_matcher(s);
  if (plan.has(LineSequence)) {
    if (const Answer a = line_sequence(s)) return *a;
  }
  if (plan.has(EndAnchoredReverseDfa)) {
    if (const Answer a = end_anchored_reverse_dfa(s)) return *a;
  }
  if (plan.has(EarliestByReverseRuns)) {
    if (const Answer a = earliest_by_reverse_runs(s)) return *a;
  }
  if (plan.has(ForwardReverseDfa)) {
    if (const Answer a = forward_reverse_dfa(s)) return *a;
  }
  if (plan.has(PikeVm)) return pikevm(s);
  if (const Answer a = backtracker_windows(s)) return *a;
  return pikevm_span(s);
}

void search_set(const Program& prog, std::string_view text, std::vector<bool>& matched, Engine engine) {
  matched.assign(prog.npatterns, false);
  Cache& c = cache();
  StepFlush steps{c};
  Hay h{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
  if ((engine == Engine::Auto || engine == Engine::Dfa) && prog.dfa) {
    if (dfa_set(prog, h.p, h.len, matched, steps.n) != DfaResult::GaveUp) return;
    matched.assign(prog.npatterns, false);
  }
  pikevm_search_set(prog, h, c, steps.n, engine == Engine::Reference, matched);
}

}  // namespace lk::regex::detail
