// The Pike VM: all threads in lock step, in priority order, each state at most once per
// position; O(states) per character whatever the pattern.
#include <algorithm>

#include "regex/matchers.hpp"

namespace lk::regex::detail {
namespace {

class PikeVM {
 public:
  PikeVM(const Program& prog, const Hay& h, std::uint32_t nslots, Cache& c, std::uint64_t& steps, bool plain = false)
      : prog_(prog), h_(h), nslots_(nslots), c_(c), steps_(steps), plain_(plain) {}

  // Leftmost / Earliest search; nslots slots copied to out on success.
  bool run(std::size_t start, std::size_t end, bool anchored, Mode mode, std::size_t* out) {
    const std::size_t m = prog_.insts.size();
    ThreadList* curr = &c_.lists[0];
    ThreadList* next = &c_.lists[1];
    curr->init(m, nslots_);
    next->init(m, nslots_);
    c_.cur.assign(nslots_, kUnset);
    end_ = end;
    bool found = false;
    std::size_t at = start;
    for (;;) {
      ++steps_;
      c_.poll.add(curr->size + 1);
      if (curr->size == 0) {
        if (found) break;
        if (anchored && at > start) break;
        if (!anchored && !plain_) {
          if (prog_.anchored_start && at > 0) break;
          std::size_t cand = next_candidate(prog_, h_, at, end, steps_);
          if (cand == kNoPos) break;
          at = cand;
        }
      }
      if (!found && (!anchored || at == start) && !inside_run(start, at)) {
        std::fill(c_.cur.begin(), c_.cur.end(), kUnset);
        closure(*curr, prog_.start, at, c_.cur.data());
      }
      std::uint32_t cp = 0;
      std::size_t clen = 0;
      if (at < end) clen = h_.decode(at, cp);
      for (std::uint32_t i = 0; i < curr->size; ++i) {
        std::uint32_t sid = curr->dense[i];
        const Inst& x = prog_.insts[sid];
        ++steps_;
        const bool take = takes(x, cp, clen);
        if (x.op == Op::Match) {
          found = true;
          if (nslots_ > 0) {
            const std::size_t* s = &curr->slots[sid * nslots_];
            std::copy(s, s + nslots_, out);
          }
          if (mode == Mode::Earliest) return true;
          break;  // lower-priority threads lose
        }
        if (take) {
          const std::size_t* s = nslots_ ? &curr->slots[sid * nslots_] : nullptr;
          if (nslots_) std::copy(s, s + nslots_, c_.cur.begin());
          closure(*next, x.b, at + clen, c_.cur.data());
        }
      }
      std::swap(curr, next);
      next->size = 0;
      if (at >= end) break;
      at += clen;
    }
    return found;
  }

  // All patterns of a set, anywhere in the text.
  void run_set(std::vector<bool>& matched) {
    const std::size_t m = prog_.insts.size();
    ThreadList* curr = &c_.lists[0];
    ThreadList* next = &c_.lists[1];
    curr->init(m, 0);
    next->init(m, 0);
    std::size_t remaining = prog_.npatterns;
    std::size_t at = 0;
    const std::size_t end = h_.len;
    end_ = end;
    for (;;) {
      ++steps_;
      c_.poll.add(curr->size + 1);
      if (curr->size == 0 && !plain_) {
        std::size_t cand = next_candidate(prog_, h_, at, end, steps_);
        if (cand == kNoPos) break;
        at = cand;
      }
      closure(*curr, prog_.start, at, nullptr);
      std::uint32_t cp = 0;
      std::size_t clen = 0;
      if (at < end) clen = h_.decode(at, cp);
      for (std::uint32_t i = 0; i < curr->size; ++i) {
        std::uint32_t sid = curr->dense[i];
        const Inst& x = prog_.insts[sid];
        ++steps_;
        const bool take = takes(x, cp, clen);
        if (x.op == Op::Match) {
          if (!matched[x.a]) {
            matched[x.a] = true;
            if (--remaining == 0) return;
          }
        }
        if (take) closure(*next, x.b, at + clen, nullptr);
      }
      std::swap(curr, next);
      next->size = 0;
      if (at >= end) break;
      at += clen;
    }
  }

 private:
  // Whether thread x takes the character cp of clen bytes (none at the end).
  bool takes(const Inst& x, std::uint32_t cp, std::size_t clen) const {
    if (x.op == Op::Char) return clen != 0 && cp == x.a;
    if (x.op == Op::Class) return clen != 0 && prog_.classes[x.a].contains(cp);
    return false;
  }
  const Program& prog_;
  const Hay& h_;
  std::uint32_t nslots_;
  Cache& c_;
  std::uint64_t& steps_;
  std::size_t end_ = 0;
  bool plain_ = false;  // no prefilter, no branch filters

  // Whether a search need not begin at `at`: the character before it (at or after the search
  // start) belongs to the run the pattern begins with, so a match from `at` would extend to
  // one from there, which was tried already.
  bool inside_run(std::size_t start, std::size_t at) const {
    if (plain_ || !prog_.run_prefix || at <= start) return false;
    const std::uint32_t cp = h_.p[at - 1] < 0x80 ? h_.p[at - 1] : decode_utf8_before(h_.p, h_.p + at);
    return prog_.classes[prog_.insts[prog_.chain[0]].a].contains(cp);
  }

  // Follows empty transitions from sid in priority order; each state enters a list once per
  // position, the first (highest-priority) arrival winning.
  void closure(ThreadList& list, std::uint32_t sid0, std::size_t at, std::size_t* slots) {
    const Inst* insts = prog_.insts.data();
    // Common case: a consuming state right away.
    {
      const Inst& x = insts[sid0];
      if (x.op == Op::Char || x.op == Op::Class || x.op == Op::Match) {
        if (!list.contains(sid0)) {
          list.insert(sid0);
          ++steps_;
          if (nslots_) std::copy(slots, slots + nslots_, &list.slots[sid0 * nslots_]);
        }
        return;
      }
    }
    std::uint64_t steps = 0;
    auto& stack = c_.stack;
    stack.clear();
    stack.push_back(Frame{sid0, 0, 0});
    while (!stack.empty()) {
      Frame f = stack.pop();
      if (f.sid == kRestore) {
        slots[f.slot] = f.value;
        continue;
      }
      std::uint32_t sid = f.sid;
      for (;;) {
        if (list.contains(sid)) break;
        list.insert(sid);
        ++steps;
        const Inst& x = insts[sid];
        if (x.op == Op::Split) {
          bool open_a = plain_ || branch_open(prog_, prog_.filter_a[sid], h_, at, end_);
          bool open_b = plain_ || branch_open(prog_, prog_.filter_b[sid], h_, at, end_);
          if (open_a) {
            if (open_b) stack.push_back(Frame{x.b, 0, 0});
            sid = x.a;
          } else if (open_b) {
            sid = x.b;
          } else {
            break;
          }
        } else if (x.op == Op::Save) {
          if (x.a < nslots_) {
            stack.push_back(Frame{kRestore, x.a, slots[x.a]});
            slots[x.a] = at;
          }
          sid = x.b;
        } else if (x.op == Op::Look) {
          if (!h_.look(static_cast<Look>(x.look), at)) break;
          sid = x.b;
        } else {
          if (nslots_ && x.op != Op::Fail) {
            std::copy(slots, slots + nslots_, &list.slots[sid * nslots_]);
          }
          break;
        }
      }
    }
    steps_ += steps;
  }
};

}  // namespace

bool pikevm_search(const Program& prog, const Hay& h, std::uint32_t nslots, Cache& c, std::uint64_t& steps,
                   std::size_t start, std::size_t end, bool anchored, Mode mode, std::size_t* out, bool plain) {
  PikeVM vm(prog, h, nslots, c, steps, plain);
  return vm.run(start, end, anchored, mode, out);
}

void pikevm_search_set(const Program& prog, const Hay& h, Cache& c, std::uint64_t& steps, bool plain,
                       std::vector<bool>& matched) {
  PikeVM vm(prog, h, 0, c, steps, plain);
  vm.run_set(matched);
}

}  // namespace lk::regex::detail
