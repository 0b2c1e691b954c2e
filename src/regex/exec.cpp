// How a search picks among the matchers.
//
// One search (search() below) runs these in order, each only when the one before cannot answer:
//   1. Prefilters (raw_candidate): the literal every match begins with (its letters in either
//      case where the pattern folds them; literal.hpp), the first three bytes of each branch of
//      an alternation (a fingerprint search, literal.hpp), a single first byte, up to four first-byte
//      ranges or the first-byte table skip starts where no match can begin; the table of second
//      bytes then drops starts whose next byte cannot follow (found 16 starts at a time when the
//      pairs fold onto few byte values, as case-insensitive words do). Speed only.
//   2. The run matcher (run.hpp) for programs that are one class run with optional word
//      boundaries (`\b\w+\b`): a 64-byte block scan, no states at all.
//   3. The lazy DFA (dfa.hpp): the end of the leftmost-first match in one forward pass, its start
//      from the reversed pattern's DFA run backwards from that end; the prefilters skip ahead
//      whenever it is back in its start state. It gives up (and the steps below take over) when
//      its bounded cache keeps filling up after little progress.
//   4. The bounded backtracker over a window of positions: depth-first in priority order, with a
//      visited bit per (state, position) so that no pair is explored twice. The window holds at
//      most kVisitedBits / states positions (and never more than kMaxWindow); when the
//      backtracker gives up it says where, and the window slides on only if it moved by half a
//      window or more.
//   5. The Pike VM from where the backtracker stopped: all threads in lock step, in priority
//      order, each state at most once per position. A pattern that opens with an unbounded run
//      of one class (`[A-Za-z0-9+/]{60,}=`) starts no thread inside such a run: the thread from
//      the run's first character covers every match a later one could find.
//   6. Groups: the DFA or the VM finds only the match span; a second, anchored pass over just that
//      span (backtracker when the span fits its window, else the VM with all slots) fills them.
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

struct StepFlush {
  Cache& c;
  std::uint64_t n = 0;
  ~StepFlush() { c.steps += n; }
};

}  // namespace

Cache& cache() {
  thread_local Cache c;
  return c;
}

std::uint64_t& thread_steps() { return cache().steps; }

void poll_interrupt(std::uint64_t units) { cache().poll.add(units); }

bool search(const Program& prog, std::string_view text, std::size_t start, std::size_t end, bool anchored, Mode mode,
            std::size_t* slots, std::uint32_t nslots, Engine engine) {
  if (start > end) return false;
  Cache& c = cache();
  if (engine == Engine::Reference) {
    StepFlush steps{c};
    Hay h{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    return pikevm_search(prog, h, mode == Mode::Earliest ? 0 : nslots, c, steps.n, start, end, anchored, mode, slots,
                         true);
  }
  if (prog.anchored_start) {
    if (start > 0) return false;
    anchored = true;
  }
  const unsigned char* const tp = reinterpret_cast<const unsigned char*>(text.data());
  if ((engine == Engine::Auto || engine == Engine::Literal) && !prog.required.empty()) {
    // Every match holds the required literal: none in the range, no match. The first
    // occurrence also bounds where the match may start (it holds that one or a later one).
    std::uint64_t hits = 0;
    const std::size_t at = find_literal(tp, start, end, prog.required_search, hits);
    bool absent = at == kNoPos;
    for (std::size_t k = 0; k < prog.also_search.size() && !absent; ++k)
      absent = find_literal(tp, start, end, prog.also_search[k], hits) == kNoPos;
    c.steps += hits;
    c.poll.add(hits);
    if (absent) return false;
    if (prog.pure_literal) {
      if (anchored && at != start) return false;
      if (nslots <= 2 || mode == Mode::Earliest) {
        if (nslots >= 1) slots[0] = at;
        if (nslots >= 2) slots[1] = at + prog.required.size();
        return true;
      }
      // Groups inside a literal: one anchored pass over the known span (below, via `start`).
      start = at;
      end = at + prog.required.size();
      anchored = true;
    } else if (prog.max_len != kUnboundedLen && at + prog.required.size() - start > prog.max_len) {
      if (anchored) return false;
      std::size_t s = at + prog.required.size() - prog.max_len;
      while (s > start && (tp[s] & 0xC0) == 0x80) --s;  // a match begins on a character
      start = s;
    }
    if (engine == Engine::Literal) {
      StepFlush steps{c};
      Hay h{tp, text.size()};
      return pikevm_search(prog, h, mode == Mode::Earliest ? 0 : nslots, c, steps.n, start, end, anchored, mode, slots);
    }
  }
  if (engine == Engine::Auto && prog.run.valid) {
    StepFlush steps{c};
    bool found = false;
    run_matches(prog, reinterpret_cast<const unsigned char*>(text.data()), text.size(), start, end, anchored, steps.n,
                [&](std::size_t s, std::size_t e) {
                  if (nslots >= 2) {
                    slots[0] = s;
                    slots[1] = e;
                  }
                  found = true;
                  return false;
                });
    return found;
  }
  StepFlush steps{c};
  Hay h{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
  const std::size_t m = prog.insts.size();
  // Positions the backtracker can track (a forced backtracker takes whatever it needs).
  const std::size_t window = engine == Engine::Backtrack ? end - start + 2 : std::min(kVisitedBits / m, kMaxWindow);
  const std::uint32_t span_slots = std::min<std::uint32_t>(nslots, 2);

  // The groups of a match known to span [ms, me].
  auto groups = [&](std::size_t ms, std::size_t me) {
    if ((me - ms + 1) <= window) {
      std::size_t unused = 0;
      if (backtrack_search(prog, h, nslots, c, steps.n, ms, me, me, true, slots, unused) == Bt::Found) return true;
    }
    return pikevm_search(prog, h, nslots, c, steps.n, ms, me, true, Mode::Leftmost, slots);
  };

  // The lazy DFA finds where the match ends, its reversed twin where it starts; a DFA that
  // gives up (its cache thrashing) leaves the search to the NFA matchers below.
  if ((engine == Engine::Auto || engine == Engine::Dfa) && prog.reverse && prog.end_anchored && end == h.len) {
    // Every match ends at the end of the text: the leftmost start from there is the answer.
    std::size_t ms = start;
    const DfaResult r = dfa_find_start(*prog.reverse, h.p, h.len, start, h.len, ms, steps.n);
    if (r == DfaResult::NotFound || (r == DfaResult::Found && anchored && ms != start)) return false;
    if (r == DfaResult::Found) {
      if (mode == Mode::Earliest) return true;
      if (nslots <= 2) {
        if (nslots >= 1) slots[0] = ms;
        if (nslots >= 2) slots[1] = h.len;
        return true;
      }
      return groups(ms, h.len);
    }
  }
  // "Is there a match" where every match ends just after one ASCII byte (the reversed pattern's
  // only first byte, `=` of `[A-Za-z0-9+/]{60,}={1,2}`): the reversed DFA runs back from each
  // occurrence and stops at the first match it meets. Sound because a match ends after such a
  // byte or does not exist. The runs back may cost about as much as the text they stand for;
  // beyond that the forward scan below takes over.
  if ((engine == Engine::Auto || engine == Engine::Dfa) && mode == Mode::Earliest && !anchored && prog.dfa &&
      prog.reverse) {
    const Program& back = *prog.reverse;
    const int b = back.single_first_byte;
    if (back.has_first_bytes && !back.at_text_start && b >= 0 && b < 0x80 &&
        back.first_bytes[static_cast<std::size_t>(b)] == Program::kAt) {
      constexpr std::uint64_t kPerRun = 64;  // the fixed cost of a run back, in steps
      std::uint64_t spent = 0;
      std::size_t from = start;
      for (;;) {
        const void* f = from < end ? std::memchr(h.p + from, b, end - from) : nullptr;
        const std::size_t hit = f ? static_cast<std::size_t>(static_cast<const unsigned char*>(f) - h.p) : end;
        steps.n += (hit - from) / 16 + 1;
        if (!f) return false;
        const std::size_t e = hit + 1;
        const std::uint64_t before = steps.n;
        std::size_t ms = start;
        const DfaResult r = dfa_find_start(back, h.p, h.len, start, e, ms, steps.n, true);
        if (r == DfaResult::Found) return true;
        if (r == DfaResult::GaveUp) break;
        spent += steps.n - before + kPerRun;
        if (spent > (e - start) + 4 * kPerRun) break;
        from = e;
      }
    }
  }
  if ((engine == Engine::Auto || engine == Engine::Dfa) && prog.dfa && prog.reverse) {
    std::size_t me = 0, lo = start;
    const DfaResult r = dfa_find_end(prog, h.p, h.len, start, end, anchored, mode == Mode::Earliest, me, steps.n, &lo);
    if (r == DfaResult::NotFound) return false;
    if (r == DfaResult::Found) {
      if (mode == Mode::Earliest) return true;
      // The reversed scan need not go back past where the forward one last restarted. A scan
      // that reaches its lower bound works out the assertions there, a transition the cache does
      // not keep: worth it only where the bound saves a long way back (`earth.*?population`), and
      // one character lower, where the scan usually dies first.
      if (lo - start >= kFarRestart) {
        --lo;
        while (lo > start && (h.p[lo] & 0xC0) == 0x80) --lo;
      } else {
        lo = start;
      }
      std::size_t ms = start;
      if (anchored || dfa_find_start(*prog.reverse, h.p, h.len, lo, me, ms, steps.n) == DfaResult::Found) {
        if (nslots <= 2) {
          if (nslots >= 1) slots[0] = ms;
          if (nslots >= 2) slots[1] = me;
          return true;
        }
        return groups(ms, me);
      }
    }
  }

  std::size_t pos = start;
  if (engine == Engine::Pike) {
    return pikevm_search(prog, h, mode == Mode::Earliest ? 0 : nslots, c, steps.n, start, end, anchored, mode, slots);
  }
  if (window >= 2) {
    for (;;) {
      std::size_t limit = end - pos < window ? end : pos + window - 1;
      std::size_t gave_up_at = pos;
      const std::uint64_t before = steps.n;
      Bt r = backtrack_search(prog, h, nslots, c, steps.n, pos, end, limit, anchored, slots, gave_up_at);
      c.poll.add(steps.n - before);
      if (r == Bt::Found) return true;
      if (r == Bt::NotFound) return false;
      // Slide the window when it moved far enough to keep the total work linear.
      if (!anchored && gave_up_at - pos >= window / 2) {
        pos = gave_up_at;
        continue;
      }
      pos = gave_up_at;
      break;
    }
  }
  if (anchored && pos != start) return false;

  // Pike VM for the span; the groups, if wanted, from a second anchored pass over it.
  std::size_t span[2] = {kUnset, kUnset};
  if (!pikevm_search(prog, h, mode == Mode::Earliest ? 0 : span_slots, c, steps.n, pos, end, anchored, mode, span))
    return false;
  if (mode == Mode::Earliest) return true;
  if (nslots <= 2) {
    std::copy(span, span + nslots, slots);
    return true;
  }
  return groups(span[0], span[1]);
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
