// The sequence matcher: patterns that begin at a line start and are a plain sequence of items
// (Program::sequence), such as `(?m)^\s*[-*•]\s+(.+)$`. Each line start is a candidate; from
// there the items are matched depth-first in priority order (a greedy item tries its longest
// take first), which is the leftmost-first order of the NFA, and the group bounds are the
// positions where the winning path passed its Save items. No state sets and no second pass for
// the groups: a line costs about one read of its bytes, runs of ASCII sixty-four bytes at a time.
//
// Linear: only the items that branch (x?, x*) can lead to a position twice, so only they keep
// memos, as the backtracker's visited bits do (a sequence has no empty loop, so a position
// reached again is one that failed). An x? marks a bit per position. The positions a loop
// x* stood at form a run; the last run of each loop is kept as an interval, and an older one
// goes to the bits when a new run does not join it. Memos are dropped at each candidate that
// lies past everything explored (no later search can come back there); the bits cover a window
// of positions from there, and a search that needs more gives up to the other matchers.
//
// Over an all-matches loop, whose searches each start afresh, a search must read no further
// than its leftmost-first match needs (about as far as the Pike VM runs). A greedy loop reads
// its whole run, as every matcher must; a lazy one reads its run only as far as its stops are
// tried: read first, each search of `(?m)^\s*?$` over blank lines would go to the end of the
// text, and the loop would take time quadratic in it.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "regex/matchers.hpp"

namespace lk::regex::detail {

namespace {

using Item = Program::SeqItem;

// Positions the bits may cover (one 64-bit word each: a bit per item).
constexpr std::size_t kSeqWindow = 8192;
// Work between two interrupt checks.
constexpr std::uint64_t kSeqPoll = 1u << 14;

// A choice left for later: the stops of a loop (kDown: greedy, from y back to at; kUp: lazy,
// from at on, one character further each time, for the run begun at `from`, up to y: kNoPos,
// or where an earlier run of the loop begins), or the other way through x? (kOne: the rest from
// at).
struct Choice {
  std::size_t i, at, y;
  enum Kind : std::uint8_t { kOne, kDown, kUp } kind;
  std::size_t from = 0;
};

struct SeqScratch {
  Choice frames[Program::kMaxSeqItems];
  std::vector<std::uint64_t> seen = std::vector<std::uint64_t>(kSeqWindow, 0);
  std::size_t used = 0;  // seen[0, used) may be non-zero
  // Where the path passed each slot's Save item (a slot has one Save item, so fewer than
  // kMaxSeqItems slots).
  std::size_t slots[Program::kMaxSeqItems];
  // Per loop item: its last run of positions [lo, hi] (valid while run_epoch is the current
  // epoch), and whether older runs went to the bits (bits_epoch). Epochs only grow, so nothing
  // here needs clearing.
  std::uint64_t epoch = 0;
  std::size_t lo[Program::kMaxSeqItems], hi[Program::kMaxSeqItems];
  std::uint64_t run_epoch[Program::kMaxSeqItems] = {}, bits_epoch[Program::kMaxSeqItems] = {};
  void clear() {
    std::fill(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(used), 0);
    used = 0;
  }
};

SeqScratch& seq_scratch() {
  thread_local SeqScratch s;
  return s;
}

class SeqMatcher {
 public:
  SeqMatcher(const Program& prog, const Hay& h, std::size_t end, SeqScratch& sc)
      : prog_(prog), items_(prog.sequence.data()), n_(prog.sequence.size()), h_(h), end_(end), sc_(sc) {}

  // Drops the memos when none can matter to a search from c any more.
  void rebase(std::size_t c) {
    if (fresh_ || c > reach_) {
      sc_.clear();
      base_ = reach_ = c;
      ++sc_.epoch;
      fresh_ = false;
    }
  }

  // Items i.. from `at`, the first path in priority order that gets through them all. Each
  // item that branches leaves a frame with the choices it has not tried yet; a dead end goes
  // back to the latest frame (at most one per item, so the stack never outgrows the items).
  bool match(std::size_t i, std::size_t at) {
    std::size_t depth = 0;
    Choice* const frames = sc_.frames;
    for (;;) {
      bool ok = true;
      while (ok) {
        if (i == n_) return true;
        const Item& it = items_[i];
        std::size_t len = 0;
        // Tests in place of a jump table: a line's items then cost predictable branches.
        if (it.kind == Item::Save) {
          sc_.slots[it.arg] = at;
        } else if (it.kind == Item::One) {
          ++steps;
          ok = take(it, at, len);
          at += len;
        } else if (it.kind == Item::Star) {
          if (it.greedy) {
            std::size_t top = 0;
            ok = star(i, at, top);
            // A single stop leaves no choice for later (as most runs of \s* have).
            if (ok && top != at) {
              frames[depth++] = Choice{i, at, top, Choice::kDown};
              at = top;
            }
          } else if ((ok = lazy_star(i, at, frames[depth]))) {
            ++depth;
          }
        } else if (it.kind == Item::Look) {
          ++steps;
          ok = look(static_cast<Look>(it.arg), at);
        } else if (!mark(i, at)) {
          ok = false;
        } else if (take(it, at, len)) {
          // x?: greedy takes the character first and keeps skipping it for later; lazy the reverse.
          frames[depth++] = Choice{i, it.greedy ? at : at + len, 0, Choice::kOne};
          if (it.greedy) at += len;
        }
        ++i;
      }
      if (gave_up) return false;
      // Back to the latest choice not yet tried.
      for (;;) {
        if (depth == 0) return false;
        Choice& f = frames[depth - 1];
        if (f.kind == Choice::kOne) {
          --depth;
          at = f.at;
        } else if (f.kind == Choice::kDown) {
          if (f.y == f.at) {
            --depth;
            continue;
          }
          f.y = prev(f.y, f.at);
          at = f.y;
        } else {
          if (!lazy_next(f)) {
            if (gave_up) return false;
            --depth;
            continue;
          }
          at = f.at;
        }
        i = f.i + 1;
        break;
      }
    }
  }

  bool gave_up = false;
  std::uint64_t steps = 0;

 private:
  const Program& prog_;
  const Item* items_;
  std::size_t n_;
  const Hay& h_;
  std::size_t end_;
  SeqScratch& sc_;
  std::size_t base_ = 0, reach_ = 0;  // memos cover positions from base_; none lies past reach_
  bool fresh_ = true;

  bool look(Look l, std::size_t at) const {
    if (l == Look::EndLF) return at == h_.len || h_.p[at] == '\n';
    if (l == Look::StartLF) return at == 0 || h_.p[at - 1] == '\n';
    return h_.look(l, at);
  }

  // The bit of item i at `at`: false if it was set already or lies beyond the window.
  bool mark(std::size_t i, std::size_t at) {
    const std::size_t row = at - base_;
    if (row >= kSeqWindow) {
      gave_up = true;
      return false;
    }
    if (row >= sc_.used) sc_.used = row + 1;
    reach_ = std::max(reach_, at);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (sc_.seen[row] & bit) return false;
    sc_.seen[row] |= bit;
    ++steps;
    return true;
  }
  bool marked(std::size_t i, std::size_t at) const {
    const std::size_t row = at - base_;
    return row < sc_.used && ((sc_.seen[row] >> i) & 1);
  }

  // Whether the character at `at` (before the end) is the item's; len gets its length.
  bool take(const Item& it, std::size_t at, std::size_t& len) const {
    if (at >= end_) return false;
    std::uint32_t cp = h_.p[at];
    len = 1;
    if (cp < 0x80) return (it.ascii[cp >> 6] >> (cp & 63)) & 1;
    len = h_.decode(at, cp);
    return it.is_char ? cp == it.arg : prog_.classes[it.arg].contains(cp);
  }

#if defined(__SSE2__)
  // The item's run of ASCII bytes from y, a block at a time, up to stop or a block that holds
  // a byte outside it (anything else stops it: the caller goes on a character at a time). The
  // ranges stay in registers, with no set-up per run.
  template <int NR>
  std::size_t scan_blocks(const Item& it, std::size_t y, std::size_t stop) const {
    __m128i lo[NR], width[NR];
    for (int k = 0; k < NR; ++k) {
      lo[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(it.range_lo[k].data()));
      width[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(it.range_width[k].data()));
    }
    // A bit per byte at q in the item's ranges.
    const auto in_ranges = [&](const unsigned char* q) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // 0xFF in every byte of x in a range: x - lo does not exceed the width, unsigned.
      __m128i hit = _mm_setzero_si128();
      for (int k = 0; k < NR; ++k) {
        const __m128i d = _mm_sub_epi8(x, lo[k]);
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(d, width[k]), d));
      }
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
    };
    // Sixty-four bytes a round: most lines end within the first, so the exit is well predicted
    // (with rounds of sixteen, how many a line takes varies).
    while (y < stop && h_.len - y >= 64) {
      const unsigned char* q = h_.p + y;
      std::uint64_t out = ~(in_ranges(q) | in_ranges(q + 16) << 16 | in_ranges(q + 32) << 32 | in_ranges(q + 48) << 48);
      if (stop - y < 64) out |= ~std::uint64_t{0} << (stop - y);  // bytes from stop on end it too
      if (out) return y + static_cast<std::size_t>(__builtin_ctzll(out));
      y += 64;
    }
    while (y < stop && h_.len - y >= 16) {
      auto out = static_cast<unsigned>(~in_ranges(h_.p + y) & 0xFFFF);
      if (stop - y < 16) out |= (0xFFFFu << (stop - y)) & 0xFFFFu;
      if (out) return y + static_cast<std::size_t>(__builtin_ctz(out));
      y += 16;
    }
    return y;
  }
#endif

  // Where the item's run from `at` ends, before `stop`: the position after its last character.
  std::size_t run_end(std::size_t i, std::size_t at, std::size_t stop) {
    const Item& it = items_[i];
    const bool bits = sc_.bits_epoch[i] == sc_.epoch;
    std::size_t y = at, len = 0;
    if (y >= stop || !take(it, y, len) || y + len > stop || (bits && marked(i, y + len))) {
      ++steps;
      return y;  // an empty run (as most are): no block scan to set up
    }
    y += len;
#if defined(__SSE2__)
    const int nr = !bits && it.nranges != Program::kManyRanges ? it.nranges : 0;
#endif
    for (;;) {
#if defined(__SSE2__)
      switch (nr) {
        case 1: y = scan_blocks<1>(it, y, stop); break;
        case 2: y = scan_blocks<2>(it, y, stop); break;
        case 3: y = scan_blocks<3>(it, y, stop); break;
        case 4: y = scan_blocks<4>(it, y, stop); break;
        default: break;
      }
#endif
      if (y >= stop || !take(it, y, len) || y + len > stop || (bits && marked(i, y + len))) break;
      y += len;
    }
    steps += y - at + 1;
    return y;
  }

  // The greedy loop x*: the positions it stands at form a run from `at`, which ends where x no
  // longer matches or where an earlier run of the same loop begins (from there on every stop
  // was tried). The stops to try are at..top, from top back. False when there are none.
  bool star(std::size_t i, std::size_t at, std::size_t& top) {
    const bool has_run = sc_.run_epoch[i] == sc_.epoch;
    const std::size_t lo = sc_.lo[i], hi = sc_.hi[i];
    if ((has_run && at >= lo && at <= hi) || (sc_.bits_epoch[i] == sc_.epoch && marked(i, at))) return false;
    // An earlier run ahead: the new one stops at its first position, tried already.
    const bool ahead = has_run && lo > at;
    const std::size_t last = run_end(i, at, ahead ? lo : end_);
    const bool joins = ahead && last == lo;
    reach_ = std::max(reach_, last);
    if (joins) {
      sc_.lo[i] = at;
    } else {
      if (has_run && !run_to_bits(i)) return false;
      sc_.lo[i] = at;
      sc_.hi[i] = last;
      sc_.run_epoch[i] = sc_.epoch;
    }
    // The stops to try: at, ..., last, but for the joined run's first position.
    top = joins ? prev(last, at) : last;
    return top != kNoPos;
  }

  // The loop of x*? at `at`: its first stop is `at` itself, and the run goes on only as far as
  // its stops are tried (lazy_next), so a stop that succeeds never pays for the rest of the run.
  // False when `at` lies in a run of the loop tried already.
  bool lazy_star(std::size_t i, std::size_t at, Choice& f) {
    const bool has_run = sc_.run_epoch[i] == sc_.epoch;
    if ((has_run && at >= sc_.lo[i] && at <= sc_.hi[i]) || (sc_.bits_epoch[i] == sc_.epoch && marked(i, at)))
      return false;
    ++steps;
    f = Choice{i, at, has_run && sc_.lo[i] > at ? sc_.lo[i] : kNoPos, Choice::kUp, at};
    return true;
  }

  // The lazy loop's next stop, one character on; false when the run ends there, which is when
  // its memo is written (until then no path can come back to the loop: the items before it
  // wait on its frame). A run that reaches the earlier one ahead joins it.
  bool lazy_next(Choice& f) {
    const std::size_t i = f.i;
    const Item& it = items_[i];
    std::size_t len = 0;
    ++steps;
    const bool more = take(it, f.at, len) && f.at + len <= end_;
    if (more && f.at + len == f.y) {
      sc_.lo[i] = f.from;
      return false;
    }
    if (more && !(sc_.bits_epoch[i] == sc_.epoch && marked(i, f.at + len))) {
      f.at += len;
      return true;
    }
    if (sc_.run_epoch[i] == sc_.epoch && !run_to_bits(i)) return false;
    sc_.lo[i] = f.from;
    sc_.hi[i] = f.at;
    sc_.run_epoch[i] = sc_.epoch;
    reach_ = std::max(reach_, f.at);
    return false;
  }

  // Loop i's last run goes to the bits, as a new run does not join it; false where the bits'
  // window gives out.
  bool run_to_bits(std::size_t i) {
    for (std::size_t y = sc_.lo[i]; y <= sc_.hi[i]; ++y)
      if (!mark(i, y) && gave_up) return false;
    sc_.bits_epoch[i] = sc_.epoch;
    return true;
  }

  // The character boundary before y (> at), or kNoPos when y is at.
  std::size_t prev(std::size_t y, std::size_t at) const {
    if (y <= at) return kNoPos;
    --y;
    while (y > at && (h_.p[y] & 0xC0) == 0x80) --y;
    return y;
  }
};

// Whether a line start assertion holds at c.
bool line_start(Look l, const Hay& h, std::size_t c) {
  return l == Look::StartLF ? c == 0 || h.p[c - 1] == '\n' : h.look(l, c);
}

// The next candidate in [c, end]: a line start the program's first bytes allow.
std::size_t next_line_start(const Program& prog, Look l, const Hay& h, std::size_t c, std::size_t end) {
  for (;;) {
    if (c > end) return kNoPos;
    if (!line_start(l, h, c)) {
      if (l == Look::StartLF && c < end && h.p[c] == '\n') {
        ++c;  // most searches start where a line ends
      } else if (l == Look::StartLF) {
        const void* f = c < end ? std::memchr(h.p + c, '\n', end - c) : nullptr;
        if (!f) return kNoPos;
        c = static_cast<std::size_t>(static_cast<const unsigned char*>(f) - h.p) + 1;
      } else {
        while (c < end && h.p[c] != '\n' && h.p[c] != '\r') ++c;
        if (c >= end) return kNoPos;
        ++c;
        if (!line_start(l, h, c)) continue;
      }
    }
    if (!prog.has_line_body) return c;
    if (c < h.len) {
      const unsigned b = h.p[c];
      if ((prog.line_body[b >> 6] >> (b & 63)) & 1) return c;
    }
    // A match that needs a first byte cannot start at the end.
    if (c >= end) return kNoPos;
    ++c;
  }
}

}  // namespace

std::vector<Program::SeqItem> find_sequence(const Program& prog) {
  std::vector<Item> items;
  if (prog.npatterns != 1 || prog.nslots > Program::kMaxSeqItems) return {};
  const auto& insts = prog.insts;
  auto consuming = [&](std::uint32_t s) { return insts[s].op == Op::Char || insts[s].op == Op::Class; };
  auto item = [&](Item::Kind k, std::uint32_t s, bool greedy) {
    Item it{k, greedy, insts[s].op == Op::Char, insts[s].a};
    // Its ASCII characters as byte ranges.
    std::array<bool, 128> in{};
    for (std::uint32_t b = 0; b < 128; ++b) {
      in[b] = it.is_char ? b == it.arg : prog.classes[it.arg].contains(b);
      if (in[b]) it.ascii[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    for (std::uint32_t b = 0; b < 128; ++b) {
      if (!in[b] || (b > 0 && in[b - 1])) continue;
      std::uint32_t e = b;
      while (e + 1 < 128 && in[e + 1]) ++e;
      if (it.nranges == it.range_lo.size()) {
        it.nranges = Program::kManyRanges;
        break;
      }
      it.range_lo[it.nranges].fill(static_cast<std::uint8_t>(b));
      it.range_width[it.nranges++].fill(static_cast<std::uint8_t>(e - b));
    }
    return it;
  };
  std::uint32_t s = prog.start;
  for (std::size_t guard = 0; guard <= insts.size(); ++guard) {
    if (items.size() > Program::kMaxSeqItems) return {};
    const Inst& x = insts[s];
    switch (x.op) {
      case Op::Save:
        items.push_back(Item{Item::Save, true, false, x.a});
        s = x.b;
        continue;
      case Op::Look:
        items.push_back(Item{Item::Look, true, false, x.look});
        s = x.b;
        continue;
      case Op::Char:
      case Op::Class: {
        // x+ is x, then a split that comes back to it.
        const Inst& nx = insts[x.b];
        items.push_back(item(Item::One, s, true));
        if (nx.op == Op::Split && (nx.a == s || nx.b == s)) {
          const bool greedy = nx.a == s;
          items.push_back(item(Item::Star, s, greedy));
          s = greedy ? nx.b : nx.a;
        } else {
          s = x.b;
        }
        continue;
      }
      case Op::Split: {
        // x*: split(x -> back to the split, exit); x?: split(x -> exit, exit); lazy: swapped.
        bool ok = false;
        for (const bool greedy : {true, false}) {
          const std::uint32_t body = greedy ? x.a : x.b, exit = greedy ? x.b : x.a;
          if (!consuming(body) || (insts[body].b != s && insts[body].b != exit)) continue;
          items.push_back(item(insts[body].b == s ? Item::Star : Item::Opt, body, greedy));
          s = exit;
          ok = true;
          break;
        }
        if (!ok) return {};
        continue;
      }
      case Op::Match: break;
      case Op::Fail: return {};
    }
    break;
  }
  if (insts[s].op != Op::Match || items.size() > Program::kMaxSeqItems) return {};
  // It must begin at a line start.
  const auto first = std::find_if(items.begin(), items.end(), [](const Item& it) { return it.kind != Item::Save; });
  if (first == items.end() || first->kind != Item::Look) return {};
  const auto l = static_cast<Look>(first->arg);
  return l == Look::StartLF || l == Look::StartCRLF ? items : std::vector<Item>{};
}

namespace {

// The assertion every match begins with.
Look line_look(const Program& prog) {
  for (const Item& it : prog.sequence)
    if (it.kind == Item::Look) return static_cast<Look>(it.arg);
  return Look::StartLF;
}

// One search of text[start, end) (see sequence_search); steps counted, interrupts polled.
std::optional<bool> seq_find(const Program& prog, Look l, const Hay& h, std::size_t start, std::size_t end,
                             bool anchored, std::size_t* slots, std::uint32_t nslots, SeqScratch& sc, Cache& c,
                             std::uint64_t& steps) {
  SeqMatcher m(prog, h, end, sc);  // clears the memos at its first candidate
  std::uint64_t polled = 0;
  std::optional<bool> result = false;
  for (std::size_t at = start;;) {
    const std::size_t cand =
        anchored ? (line_start(l, h, start) ? start : kNoPos) : next_line_start(prog, l, h, at, end);
    ++m.steps;
    if (cand == kNoPos) break;
    m.rebase(cand);
    if (m.match(0, cand)) {
      std::copy(sc.slots, sc.slots + std::min(nslots, prog.nslots), slots);
      result = true;
      break;
    }
    if (m.gave_up) {
      result = std::nullopt;
      break;
    }
    if (anchored || cand >= end) break;
    at = cand + 1;
    if (m.steps - polled >= kSeqPoll) {
      // Nothing half-done here: the memos are dropped at the next search's start.
      c.poll.add(m.steps - polled);
      polled = m.steps;
    }
  }
  c.poll.add(m.steps - polled);
  steps += m.steps;
  return result;
}

}  // namespace

std::optional<bool> sequence_search(const Program& prog, const Hay& h, std::size_t start, std::size_t end,
                                    bool anchored, std::size_t* slots, std::uint32_t nslots, Cache& c,
                                    std::uint64_t& steps) {
  return seq_find(prog, line_look(prog), h, start, end, anchored, slots, nslots, seq_scratch(), c, steps);
}

void sequence_for_each(const Program& prog, std::string_view text, std::size_t* slots, std::uint32_t nslots,
                       bool (*f)(void*, const std::size_t*), void* ctx) {
  const Hay h{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
  const Look l = line_look(prog);
  SeqScratch& sc = seq_scratch();
  Cache& c = cache();
  StepFlush steps{c};
  // The search loop of every all-matches call, one search at a time; where the sequence matcher
  // gives up, search() answers that one.
  auto find = [&](std::size_t from) {
    if (const auto r = seq_find(prog, l, h, from, h.len, false, slots, nslots, sc, c, steps.n)) return *r;
    return search(prog, text, from, h.len, false, Mode::Leftmost, slots, nslots);
  };
  std::size_t start = 0, last_end = 0;
  bool have_last = false;
  while (start <= h.len) {
    if (!find(start)) break;
    if (slots[0] == slots[1] && have_last && slots[1] == last_end) {
      if (start >= h.len) break;
      std::uint32_t cp;
      if (!find(start + h.decode(start, cp))) break;
    }
    if (!f(ctx, slots)) break;
    start = last_end = slots[1];
    have_last = true;
  }
}

}  // namespace lk::regex::detail
