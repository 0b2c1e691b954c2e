// The matchers, and how a search picks among them.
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/interrupt.hpp"
#include "regex/byteranges.hpp"
#include "regex/dfa.hpp"
#include "regex/literal.hpp"
#include "regex/run.hpp"
#include "regex/utf8.hpp"

namespace lk::regex::detail {
namespace {

// Visited bits the backtracker may use: states × positions. Its window of positions is also
// capped, so that which matcher does the work depends on the pattern and the match, never on
// how long the rest of the text is.
constexpr std::size_t kVisitedBits = 256 * 1024 * 8;
constexpr std::size_t kMaxWindow = 8192;
constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);
// How far past the search start the forward DFA must have restarted for the reversed one to
// stop there.
constexpr std::size_t kFarRestart = 1024;

inline bool ascii_word(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
}

struct Hay {
  const unsigned char* p;
  std::size_t len;

  std::size_t decode(std::size_t at, std::uint32_t& cp) const { return decode_utf8(p + at, p + len, cp); }
  bool word_before_unicode(std::size_t at) const { return at > 0 && is_word_char(decode_utf8_before(p, p + at)); }
  bool word_after_unicode(std::size_t at) const {
    if (at >= len) return false;
    std::uint32_t cp;
    decode(at, cp);
    return is_word_char(cp);
  }
  bool word_before_ascii(std::size_t at) const { return at > 0 && ascii_word(p[at - 1]); }
  bool word_after_ascii(std::size_t at) const { return at < len && ascii_word(p[at]); }

  bool look(Look l, std::size_t at) const {
    switch (l) {
      case Look::Start: return at == 0;
      case Look::End: return at == len;
      case Look::StartLF: return at == 0 || p[at - 1] == '\n';
      case Look::EndLF: return at == len || p[at] == '\n';
      case Look::StartCRLF: return at == 0 || p[at - 1] == '\n' || (p[at - 1] == '\r' && (at == len || p[at] != '\n'));
      case Look::EndCRLF: return at == len || p[at] == '\r' || (p[at] == '\n' && (at == 0 || p[at - 1] != '\r'));
      case Look::WordAscii: return word_before_ascii(at) != word_after_ascii(at);
      case Look::WordAsciiNegate: return word_before_ascii(at) == word_after_ascii(at);
      case Look::WordUnicode: return word_before_unicode(at) != word_after_unicode(at);
      case Look::WordUnicodeNegate: return word_before_unicode(at) == word_after_unicode(at);
      case Look::WordStartAscii: return !word_before_ascii(at) && word_after_ascii(at);
      case Look::WordEndAscii: return word_before_ascii(at) && !word_after_ascii(at);
      case Look::WordStartUnicode: return !word_before_unicode(at) && word_after_unicode(at);
      case Look::WordEndUnicode: return word_before_unicode(at) && !word_after_unicode(at);
      case Look::WordStartHalfAscii: return !word_before_ascii(at);
      case Look::WordEndHalfAscii: return !word_after_ascii(at);
      case Look::WordStartHalfUnicode: return !word_before_unicode(at);
      case Look::WordEndHalfUnicode: return !word_after_unicode(at);
    }
    return false;
  }
};

std::size_t raw_candidate(const Program& prog, const Hay& h, std::size_t at, bool fingerprints);

// The first occurrence of a literal in p[at, end), or kNoPos.
std::size_t find_literal(const unsigned char* p, std::size_t at, std::size_t end, const LiteralSearch& lit,
                         std::uint64_t& steps) {
  const std::size_t i = lit.find(p, at, end, steps);
  return i == LiteralSearch::npos ? kNoPos : i;
}

// Next offset in [at, end] where a match could begin, or kNoPos. Characters tested against
// the leading states count as steps. The DFA leaves out the chain: its own states test those
// characters faster.
std::size_t next_candidate(const Program& prog, const Hay& h, std::size_t at, std::size_t end, std::uint64_t& steps,
                           bool use_chain = true, bool fingerprints = true) {
  for (;;) {
    std::size_t i = raw_candidate(prog, h, at, fingerprints);
    if (i == kNoPos || i > end) return kNoPos;
    ++steps;
    if (!prog.second_bytes.empty() && i + 1 < end) {
      const unsigned b = h.p[i + 1];
      if (!((prog.second_bytes[h.p[i]][b >> 6] >> (b & 63)) & 1)) {
        at = i + 1;
        continue;
      }
    }
    if (!use_chain || prog.chain.empty()) return i;
    // The states every match begins with must accept the characters from i.
    std::size_t p = i;
    std::size_t k = 0;
    std::uint32_t cp = 0;
    std::size_t len = 0;
    for (; k < prog.chain.size(); ++k) {
      if (p >= end) return kNoPos;  // later starts have even less room
      len = h.decode(p, cp);
      ++steps;
      const Inst& x = prog.insts[prog.chain[k]];
      bool ok = x.op == Op::Char ? cp == x.a : prog.classes[x.a].contains(cp);
      if (!ok) break;
      p += len;
    }
    if (k == prog.chain.size()) return i;
    if (prog.chain_run) {
      at = p + len;  // every start up to p meets the same character within the run
    } else {
      std::uint32_t c0;
      at = i + h.decode(i, c0);
    }
  }
}

#if defined(__SSE2__)
// raw_candidate for programs with fold_first: pairs of bytes through the folded sets, then the
// exact tables.
std::size_t folded_candidate(const Program& prog, const Hay& h, std::size_t at) {
  struct Ctx {
    const Program& prog;
    const Hay& h;
  } ctx{prog, h};
  static constexpr auto exact = [](const void* c, std::size_t i) {
    const auto& [prog, h] = *static_cast<const Ctx*>(c);
    if (!(prog.first_bytes[h.p[i]] & Program::kAt)) return false;
    if (i + 1 >= h.len) return true;
    const unsigned b = h.p[i + 1];
    return ((prog.second_bytes[h.p[i]][b >> 6] >> (b & 63)) & 1) != 0;
  };
  const std::size_t j = prog.fold_pairs.find(h.p, at, h.len, exact, &ctx);
  if (j != PairSearch::npos) return j;
  // A match of one byte at the very end has no pair.
  if (h.len > at && exact(&ctx, h.len - 1)) return h.len - 1;
  return kNoPos;
}
#endif

std::size_t raw_candidate(const Program& prog, const Hay& h, std::size_t at, bool fingerprints) {
  if (at > h.len) return kNoPos;
  if (!prog.lead.empty()) {
    std::uint64_t unused = 0;
    return find_literal(h.p, at, h.len, prog.lead, unused);
  }
  if (fingerprints && !prog.fingerprints.empty()) {
    const std::size_t i = prog.fingerprints.find(h.p, at, h.len);
    return i == FingerprintSearch::npos ? kNoPos : i;
  }
  if (!prog.has_first_bytes) return at;
  if (at == 0 && prog.at_text_start) return 0;
#if defined(__SSE2__)
  if (!prog.fold_first.empty()) return folded_candidate(prog, h, at);
#endif
  // A byte marked "after" at i makes i + 1 a candidate, if what follows may begin a match; look
  // from at - 1 for it.
  std::size_t from = at > 0 ? at - 1 : 0;
  const auto body = [&](std::size_t j) {
    if (!prog.has_line_body) return true;
    if (j >= h.len) return false;
    const unsigned b = h.p[j];
    return ((prog.line_body[b >> 6] >> (b & 63)) & 1) != 0;
  };
  if (prog.single_first_byte >= 0) {
    std::uint8_t mark = prog.first_bytes[static_cast<std::size_t>(prog.single_first_byte)];
    std::size_t i = from;
    for (;;) {
      const void* f = i < h.len ? std::memchr(h.p + i, prog.single_first_byte, h.len - i) : nullptr;
      if (!f) return kNoPos;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(f) - h.p);
      if ((mark & Program::kAt) && i >= at) return i;
      if ((mark & Program::kAfter) && i + 1 >= at && body(i + 1)) return i + 1;
      ++i;
    }
  }
  const auto& t = prog.first_bytes;
#if defined(__SSE2__)
  if (prog.first_range_count) {
    // Every marked byte is a start in itself, so the search begins at `at`. Candidates are
    // often close together: a few bytes one by one before sixteen at a time.
    std::size_t i = at;
    for (const std::size_t stop = std::min(h.len, at + 8); i < stop; ++i)
      if (t[h.p[i]]) return i;
    const ByteRanges ranges(prog.first_ranges, prog.first_range_count);
    for (; h.len - i >= 16; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.p + i));
      if (const int mask = _mm_movemask_epi8(ranges.match(x))) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    for (; i < h.len; ++i)
      if (t[h.p[i]]) return i;
    return kNoPos;
  }
#endif
  for (std::size_t i = from; i < h.len; ++i) {
    std::uint8_t mark = t[h.p[i]];
    if (!mark) continue;
    if ((mark & Program::kAt) && i >= at) return i;
    if ((mark & Program::kAfter) && i + 1 >= at && body(i + 1)) return i + 1;
  }
  return kNoPos;
}

// Whether a branch of a Split can still succeed given the character at `at` (< end).
inline bool branch_open(const Program& prog, std::uint32_t filter, const Hay& h, std::size_t at, std::size_t end) {
  if (filter == Program::kNoFilter) return true;
  if (at >= end) return false;
  unsigned b = h.p[at];
  return (prog.split_masks[filter][b >> 6] >> (b & 63)) & 1;
}

struct ThreadList {
  std::vector<std::uint32_t> dense, sparse;
  std::uint32_t size = 0;
  std::vector<std::size_t> slots;

  void init(std::size_t m, std::size_t nslots) {
    if (sparse.size() < m) {
      sparse.resize(m);
      dense.resize(m);
    }
    if (slots.size() < m * nslots) slots.resize(m * nslots);
    size = 0;
  }
  bool contains(std::uint32_t s) const {
    std::uint32_t i = sparse[s];
    return i < size && dense[i] == s;
  }
  void insert(std::uint32_t s) {
    assert(s < sparse.size() && size < dense.size() && !contains(s));  // each state once per position
    sparse[s] = size;
    dense[size++] = s;
  }
};

struct Frame {
  std::uint32_t sid;  // state, or kRestore
  std::uint32_t slot;
  std::size_t value;  // position (explore in backtracker) or old slot value
};
constexpr std::uint32_t kRestore = 0xFFFFFFFFu;

// The matchers' work stack: pushes are on the hot path and must stay inline.
class FrameStack {
 public:
  void clear() { n_ = 0; }
  bool empty() const { return n_ == 0; }
  void push_back(Frame f) {
    if (n_ == v_.size()) [[unlikely]]
      grow();
    v_[n_++] = f;
  }
  Frame pop() { return v_[--n_]; }

 private:
  std::vector<Frame> v_;
  std::size_t n_ = 0;
  [[gnu::noinline]] void grow() { v_.resize(v_.size() * 2 + 64); }
};

// Matcher steps between two interrupt checks (about a millisecond of work).
constexpr std::uint32_t kPollSteps = 1u << 18;

struct Cache {
  ThreadList lists[2];
  FrameStack stack;
  std::vector<std::size_t> cur;
  std::vector<std::uint64_t> visited;  // all zero between searches
  std::uint64_t steps = 0;             // thread_steps(): one thread-local lookup per search
  // Shared by all searches on the thread, so that many short searches add up. Only the Pike VM
  // and the gaps between backtracker runs check it: the backtracker's visited bits must be
  // cleared before anything unwinds.
  InterruptPoll poll{kPollSteps};
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

// ---------------------------------------------------------------------------
// Pike VM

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
        bool take = false;
        if (x.op == Op::Char) {
          take = clen != 0 && cp == x.a;
        } else if (x.op == Op::Class) {
          take = clen != 0 && prog_.classes[x.a].contains(cp);
        } else if (x.op == Op::Match) {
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
        bool take = false;
        if (x.op == Op::Char) {
          take = clen != 0 && cp == x.a;
        } else if (x.op == Op::Class) {
          take = clen != 0 && prog_.classes[x.a].contains(cp);
        } else if (x.op == Op::Match) {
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

// ---------------------------------------------------------------------------
// Bounded backtracker

enum class Bt { Found, NotFound, GaveUp };

class Backtracker {
 public:
  Backtracker(const Program& prog, const Hay& h, std::uint32_t nslots, Cache& c, std::uint64_t& steps)
      : prog_(prog), h_(h), nslots_(nslots), c_(c), steps_(steps) {}

  // Positions base..limit are tracked; a path that needs more gives up (reporting the start
  // it was trying) unless limit is the end of the search.
  Bt run(std::size_t base, std::size_t end, std::size_t limit, bool anchored, std::size_t* out,
         std::size_t& gave_up_at) {
    const std::size_t m = prog_.insts.size();
    const std::size_t words = ((limit - base + 1) * m + 63) / 64;
    if (c_.visited.size() < words) c_.visited.resize(words, 0);
    base_ = base;
    max_row_ = 0;
    touched_ = false;
    Bt result = Bt::NotFound;
    std::size_t s = base;
    for (;;) {
      if (!anchored) {
        if (prog_.anchored_start && s > 0) break;
        std::size_t cand = next_candidate(prog_, h_, s, end, steps_);
        if (cand == kNoPos) break;
        s = cand;
      }
      if (s > limit) {
        result = Bt::GaveUp;
        gave_up_at = s;
        break;
      }
      int r = dfs(s, end, limit, out);
      if (r == 1) {
        result = Bt::Found;
        break;
      }
      if (r == 2) {
        result = Bt::GaveUp;
        gave_up_at = s;
        break;
      }
      if (anchored || s >= end) break;
      std::uint32_t cp;
      s += h_.decode(s, cp);
    }
    if (touched_) {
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
  std::size_t max_row_ = 0;
  bool touched_ = false;

  // 1 found, 0 no match from s, 2 gave up. Counters live in locals: the visited words are
  // 64-bit too, and the compiler would otherwise reload them after every store.
  int dfs(std::size_t s, std::size_t end, std::size_t limit, std::size_t* out) {
    const std::size_t m = prog_.insts.size();
    const Inst* insts = prog_.insts.data();
    const CharClass* classes = prog_.classes.data();
    auto& slots = c_.cur;
    slots.assign(nslots_, kUnset);
    auto& stack = c_.stack;
    stack.clear();
    stack.push_back(Frame{prog_.start, 0, s});
    std::uint64_t* visited = c_.visited.data();
    std::uint64_t steps = 0;
    std::size_t max_row = max_row_;
    int result = 0;
    while (!stack.empty() && result == 0) {
      Frame f = stack.pop();
      if (f.sid == kRestore) {
        slots[f.slot] = f.value;
        continue;
      }
      std::uint32_t sid = f.sid;
      std::size_t at = f.value;
      for (;;) {
        if (at > limit) {
          result = 2;
          break;
        }
        std::size_t row = at - base_;
        std::size_t bit = row * m + sid;
        std::uint64_t mask = 1ull << (bit & 63);
        if (visited[bit >> 6] & mask) break;
        visited[bit >> 6] |= mask;
        if (row > max_row) max_row = row;
        ++steps;
        const Inst& x = insts[sid];
        if (x.op == Op::Char || x.op == Op::Class) {
          if (at >= end) break;
          std::uint32_t cp = h_.p[at];
          std::size_t len = 1;
          if (cp >= 0x80) len = h_.decode(at, cp);
          bool ok = x.op == Op::Char ? cp == x.a : classes[x.a].contains(cp);
          if (!ok) break;
          at += len;
          sid = x.b;
        } else if (x.op == Op::Split) {
          bool open_a = branch_open(prog_, prog_.filter_a[sid], h_, at, end);
          bool open_b = branch_open(prog_, prog_.filter_b[sid], h_, at, end);
          if (open_a) {
            if (open_b) stack.push_back(Frame{x.b, 0, at});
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
        } else if (x.op == Op::Match) {
          if (nslots_) std::copy(slots.begin(), slots.end(), out);
          result = 1;
          break;
        } else {
          break;
        }
      }
    }
    steps_ += steps;
    max_row_ = max_row;
    if (steps) touched_ = true;
    return result;
  }
};

struct StepFlush {
  Cache& c;
  std::uint64_t n = 0;
  ~StepFlush() { c.steps += n; }
};

}  // namespace

std::uint64_t& thread_steps() { return cache().steps; }

void poll_interrupt(std::uint64_t units) { cache().poll.add(units); }

bool search(const Program& prog, std::string_view text, std::size_t start, std::size_t end, bool anchored, Mode mode,
            std::size_t* slots, std::uint32_t nslots, Engine engine) {
  if (start > end) return false;
  Cache& c = cache();
  if (engine == Engine::Reference) {
    StepFlush steps{c};
    Hay h{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    PikeVM vm(prog, h, mode == Mode::Earliest ? 0 : nslots, c, steps.n, true);
    return vm.run(start, end, anchored, mode, slots);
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
      PikeVM vm(prog, h, mode == Mode::Earliest ? 0 : nslots, c, steps.n);
      return vm.run(start, end, anchored, mode, slots);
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
      Backtracker bt(prog, h, nslots, c, steps.n);
      if (bt.run(ms, me, me, true, slots, unused) == Bt::Found) return true;
    }
    PikeVM full(prog, h, nslots, c, steps.n);
    return full.run(ms, me, true, Mode::Leftmost, slots);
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
    PikeVM vm(prog, h, mode == Mode::Earliest ? 0 : nslots, c, steps.n);
    return vm.run(start, end, anchored, mode, slots);
  }
  if (window >= 2) {
    for (;;) {
      std::size_t limit = end - pos < window ? end : pos + window - 1;
      std::size_t gave_up_at = pos;
      Backtracker bt(prog, h, nslots, c, steps.n);
      const std::uint64_t before = steps.n;
      Bt r = bt.run(pos, end, limit, anchored, slots, gave_up_at);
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
  PikeVM vm(prog, h, mode == Mode::Earliest ? 0 : span_slots, c, steps.n);
  std::size_t span[2] = {kUnset, kUnset};
  if (!vm.run(pos, end, anchored, mode, span)) return false;
  if (mode == Mode::Earliest) return true;
  if (nslots <= 2) {
    std::copy(span, span + nslots, slots);
    return true;
  }
  return groups(span[0], span[1]);
}

std::size_t next_start_candidate(const Program& prog, const unsigned char* p, std::size_t len, std::size_t at,
                                 std::size_t end, std::uint64_t& steps, bool fingerprints) {
  const Hay h{p, len};
  const std::size_t i = next_candidate(prog, h, at, end, steps, false, fingerprints);
  return i == kNoPos ? kNoStart : i;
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
  PikeVM vm(prog, h, 0, c, steps.n, engine == Engine::Reference);
  vm.run_set(matched);
}

}  // namespace lk::regex::detail
