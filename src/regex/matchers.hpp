// What the NFA matchers and the search strategy share: the text with its assertions, the start
// prefilters (prefilter.cpp), the per-thread scratch, and the entry points of the Pike VM
// (pikevm.cpp) and of the bounded backtracker (backtrack.cpp). Internal to the engine.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/interrupt.hpp"
#include "regex/exec.hpp"
#include "regex/literal.hpp"
#include "regex/program.hpp"
#include "regex/unicode.hpp"
#include "regex/utf8.hpp"

namespace lk::regex::detail {

// Not found / no candidate.
inline constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

inline bool ascii_word(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
}

// The text searched; assertions see all of it.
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

// The first occurrence of a literal in p[at, end), or kNoPos.
inline std::size_t find_literal(const unsigned char* p, std::size_t at, std::size_t end, const LiteralSearch& lit,
                                std::uint64_t& steps) {
  const std::size_t i = lit.find(p, at, end, steps);
  return i == LiteralSearch::npos ? kNoPos : i;
}

// Next offset in [at, end] where a match could begin, or kNoPos. Characters tested against
// the leading states count as steps. The DFA leaves out the chain: its own states test those
// characters faster.
std::size_t next_candidate(const Program& prog, const Hay& h, std::size_t at, std::size_t end, std::uint64_t& steps,
                           bool use_chain = true, bool fingerprints = true);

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
inline constexpr std::uint32_t kRestore = 0xFFFFFFFFu;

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
inline constexpr std::uint32_t kPollSteps = 1u << 18;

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

// The calling thread's scratch.
Cache& cache();

// Steps counted in a local, added to the thread's count on every way out.
struct StepFlush {
  Cache& c;
  std::uint64_t n = 0;
  ~StepFlush() { c.steps += n; }
};

// The Pike VM over text[start, end): the leftmost-first (or, Earliest, any) match, its first
// nslots slots copied to out. `plain` leaves out the prefilters and branch filters.
bool pikevm_search(const Program& prog, const Hay& h, std::uint32_t nslots, Cache& c, std::uint64_t& steps,
                   std::size_t start, std::size_t end, bool anchored, Mode mode, std::size_t* out, bool plain = false);

// The Pike VM over the whole text for a set program: marks every pattern that matches.
void pikevm_search_set(const Program& prog, const Hay& h, Cache& c, std::uint64_t& steps, bool plain,
                       std::vector<bool>& matched);

enum class Bt { Found, NotFound, GaveUp };

// The bounded backtracker from base: positions base..limit are tracked; a path that needs more
// gives up (reporting in gave_up_at the start it was trying) unless limit is the end of the
// search. nslots slots are copied to out on success.
Bt backtrack_search(const Program& prog, const Hay& h, std::uint32_t nslots, Cache& c, std::uint64_t& steps,
                    std::size_t base, std::size_t end, std::size_t limit, bool anchored, std::size_t* out,
                    std::size_t& gave_up_at);

// The sequence matcher (sequence.cpp) for programs with a Program::sequence, over text[start,
// end): the leftmost-first match and its groups (as many of the slots as nslots), false for
// none, nullopt where it gave up (its marks would cover too many positions).
std::optional<bool> sequence_search(const Program& prog, const Hay& h, std::size_t start, std::size_t end,
                                    bool anchored, std::size_t* slots, std::uint32_t nslots, Cache& c,
                                    std::uint64_t& steps);

}  // namespace lk::regex::detail
