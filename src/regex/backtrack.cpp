// The bounded backtracker: depth-first in priority order over a window of positions, with a
// visited bit per (state, position) so that no pair is explored twice.
#include <algorithm>

#include "regex/matchers.hpp"

namespace lk::regex::detail {
namespace {

// Holds the references and per-run bookkeeping shared by one run and the dfs calls it makes from
// each start position.
class Backtracker {
 public:
  Backtracker(const Program& prog, const Hay& h, std::uint32_t nslots, Cache& c, std::uint64_t& steps)
      : prog_(prog), h_(h), nslots_(nslots), c_(c), steps_(steps) {}

  // Positions base..limit are tracked; a path that needs more gives up (reporting the start
  // it was trying) unless limit is the end of the search.
  Bt run(std::size_t base, std::size_t end, std::size_t limit, bool anchored, std::size_t* out,
         std::size_t& gave_up_at) {
    const std::size_t m = prog_.insts.size();
    // Gives one bit per (position row, state). For example, with m = 10 states and positions 0..99
    // that is 1000 bits, which rounds up to 16 words.
    const std::size_t words = ((limit - base + 1) * m + 63) / 64;
    // The buffer only grows. Its bits must all be zero on entry, and the clearing at the end of
    // run keeps that true.
    if (c_.visited.size() < words) c_.visited.resize(words, 0);
    base_ = base;
    max_row_ = 0;
    touched_ = false;
    Bt result = Bt::NotFound;
    std::size_t s = base;
    for (;;) {
      if (!anchored) {
        // When every match starts at offset 0, no later start position can succeed.
        if (prog_.anchored_start && s > 0) break;
        std::size_t cand = next_candidate(prog_, h_, s, end, steps_);
        if (cand == kNoPos) break;
        s = cand;
      }
      // A start beyond the tracked rows cannot be searched here, so the run stops and reports s as
      // the place where it stopped.
      if (s > limit) {
        result = Bt::GaveUp;
        gave_up_at = s;
        break;
      }
      const Bt r = dfs(s, end, limit, out);
      if (r == Bt::Found) {
        result = Bt::Found;
        break;
      }
      if (r == Bt::GaveUp) {
        result = Bt::GaveUp;
        gave_up_at = s;
        break;
      }
      // An anchored run tries only the first start. Otherwise the loop ends once the start reaches
      // end.
      if (anchored || s >= end) break;
      std::uint32_t cp;
      // Advancing by a whole encoded character keeps every start on a character boundary.
      s += h_.decode(s, cp);
    }
    if (touched_) {
      // Only rows 0..max_row_ can hold set bits, so only those words are cleared. With m = 10 and
      // max_row_ = 4 that is 50 bits, which is one word.
      std::size_t used = ((max_row_ + 1) * m + 63) / 64;
      std::fill(c_.visited.begin(), c_.visited.begin() + static_cast<std::ptrdiff_t>(used), 0);
    }
    return result;
  }

 private:
  const Program& prog_;
  const Hay& h_;
  std::uint32_t nslots_;
  Cache& c_;
  std::uint64_t& steps_;
  std::size_t base_ = 0;
  // The highest row any dfs marked during this run; run uses it to bound the clearing.
  std::size_t max_row_ = 0;
  bool touched_ = false;

  // The search from s alone (NotFound: no match starts there). Counters live in locals: the
  // visited words are 64-bit too, and the compiler would otherwise reload them after every store.
  Bt dfs(std::size_t s, std::size_t end, std::size_t limit, std::size_t* out) {
    const std::size_t m = prog_.insts.size();
    const Inst* insts = prog_.insts.data();
    const CharClass* classes = prog_.classes.data();
    auto& slots = c_.cur;
    // Capture slots start unset for each start position, so nothing carries over from a failed
    // earlier start.
    slots.assign(nslots_, kUnset);
    auto& stack = c_.stack;
    stack.clear();
    stack.push_back(Frame{prog_.start, 0, s});
    std::uint64_t* visited = c_.visited.data();
    std::uint64_t steps = 0;
    std::size_t max_row = max_row_;
    Bt result = Bt::NotFound;
    while (!stack.empty() && result == Bt::NotFound) {
      Frame f = stack.pop();
      // Restore frames sit on the stack under the alternatives pushed after them, so popping one
      // undoes a Save once every path that depended on it has failed.
      if (f.sid == kRestore) {
        slots[f.slot] = f.value;
        continue;
      }
      std::uint32_t sid = f.sid;
      std::size_t at = f.value;
      for (;;) {
        // A path that moves past the tracked rows ends the whole search, not only this path,
        // because those positions have no visited bits.
        if (at > limit) {
          result = Bt::GaveUp;
          break;
        }
        std::size_t row = at - base_;
        // For example, row 3 and state 7 with m = 10 give bit 37, which is bit 37 of word 0. A set
        // bit means this pair was already tried and did not match, since a match would have ended
        // the search.
        std::size_t bit = row * m + sid;
        std::uint64_t mask = 1ull << (bit & 63);
        if (visited[bit >> 6] & mask) break;
        visited[bit >> 6] |= mask;
        if (row > max_row) max_row = row;
        ++steps;
        const Inst& x = insts[sid];
        if (x.op == Op::Char || x.op == Op::Class) {
          if (at >= end) break;
          // Bytes below 0x80 are whole characters; decode runs only for multibyte sequences.
          std::uint32_t cp = h_.p[at];
          std::size_t len = 1;
          if (cp >= 0x80) len = h_.decode(at, cp);
          bool ok = x.op == Op::Char ? cp == x.a : classes[x.a].contains(cp);
          if (!ok) break;
          at += len;
          sid = x.b;
        } else if (x.op == Op::Split) {
          // The filters say whether the next byte can start each branch. A closed branch is
          // skipped without being pushed.
          bool open_a = branch_open(prog_, prog_.filter_a[sid], h_, at, end);
          bool open_b = branch_open(prog_, prog_.filter_b[sid], h_, at, end);
          if (open_a) {
            // Branch b is pushed so that it is tried only after every path through a has failed,
            // which keeps a ahead of b in priority.
            if (open_b) stack.push_back(Frame{x.b, 0, at});
            sid = x.a;
          } else if (open_b) {
            sid = x.b;
          } else {
            break;
          }
        } else if (x.op == Op::Save) {
          // Save states for slots beyond nslots_ are followed but not recorded, so callers that
          // ask for fewer slots still match.
          if (x.a < nslots_) {
            stack.push_back(Frame{kRestore, x.a, slots[x.a]});
            slots[x.a] = at;
          }
          sid = x.b;
        } else if (x.op == Op::Look) {
          if (!h_.look(static_cast<Look>(x.look), at)) break;
          sid = x.b;
        } else if (x.op == Op::Match) {
          // out must have room for nslots_ values; it is written only when a match is found.
          if (nslots_) std::copy(slots.begin(), slots.end(), out);
          result = Bt::Found;
          break;
        } else {
          break;
        }
      }
    }
    // The local counters are merged back once per dfs call into the caller's step total and the
    // run's highest row.
    steps_ += steps;
    max_row_ = max_row;
    if (steps) touched_ = true;
    return result;
  }
};

}  // namespace

Bt backtrack_search(const Program& prog, const Hay& h, std::uint32_t nslots, Cache& c, std::uint64_t& steps,
                    std::size_t base, std::size_t end, std::size_t limit, bool anchored, std::size_t* out,
                    std::size_t& gave_up_at) {
  Backtracker bt(prog, h, nslots, c, steps);
  return bt.run(base, end, limit, anchored, out, gave_up_at);
}

}  // namespace lk::regex::detail
