// The sequence matcher: patterns that begin at a line start and are a plain sequence of items
// (Program::sequence), such as `(?m)^\s*[-*•]\s+(.+)$`. Each line start is a candidate; from
// there the items are matched depth-first in priority order (a greedy item tries its longest
// take first), which is the leftmost-first order of the NFA, and the group bounds are the
// positions where the winning path passed its Save items. No state sets and no second pass for
// the groups: a line costs about one read of its bytes.
//
// Linear: a bit per (item, position) marks where an item was entered or its loop stood; a path
// that reaches a marked pair stops, as in the backtracker (a sequence has no empty loop, so a
// marked pair is one that failed). The marks cover a window of positions from a base that moves
// on to each candidate lying past every mark; a search that needs more gives up, and the other
// matchers take over.
#include <algorithm>
#include <cstring>
#include <optional>

#include "regex/matchers.hpp"

namespace lk::regex::detail {

namespace {

using Item = Program::SeqItem;

// Positions the marks may cover (one 64-bit word each: a bit per item).
constexpr std::size_t kSeqWindow = 8192;
// Work between two interrupt checks.
constexpr std::uint64_t kSeqPoll = 1u << 14;

struct SeqScratch {
  std::vector<std::uint64_t> seen = std::vector<std::uint64_t>(kSeqWindow, 0);
  std::size_t used = 0;                   // seen[0, used) may be non-zero
  std::size_t at[Program::kMaxSeqItems];  // where the path passed each Save item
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

  // Drops the marks when none can matter to a search from c any more.
  void rebase(std::size_t c) {
    if (c >= base_ + sc_.used || c < base_) {
      sc_.clear();
      base_ = c;
    }
  }

  // Items i.. from `at`, the first path in priority order that gets through them all.
  bool match(std::size_t i, std::size_t at) {
    for (;;) {
      if (i == n_) return true;
      const Item& it = items_[i];
      std::size_t len = 0;
      switch (it.kind) {
        case Item::Save:
          sc_.at[i] = at;
          ++i;
          continue;
        case Item::Look:
          if (!mark(i, at) || !h_.look(static_cast<Look>(it.arg), at)) return false;
          ++i;
          continue;
        case Item::One:
          if (!mark(i, at) || !take(it, at, len)) return false;
          at += len;
          ++i;
          continue;
        case Item::Opt:
          if (!mark(i, at)) return false;
          if (it.greedy) {
            if (take(it, at, len) && match(i + 1, at + len)) return true;
          } else {
            if (match(i + 1, at)) return true;
            if (gave_up || !take(it, at, len)) return false;
            at += len;
          }
          if (gave_up) return false;
          ++i;
          continue;
        case Item::Star: return it.greedy ? star_greedy(i, at) : star_lazy(i, at);
      }
      return false;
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
  std::size_t base_ = 0;

  // Marks item i at `at`: false if it was marked already or lies beyond the window.
  bool mark(std::size_t i, std::size_t at) {
    const std::size_t row = at - base_;
    if (row >= kSeqWindow) {
      gave_up = true;
      return false;
    }
    if (row >= sc_.used) sc_.used = row + 1;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (sc_.seen[row] & bit) return false;
    sc_.seen[row] |= bit;
    ++steps;
    return true;
  }

  // Whether the character at `at` (before the end) is the item's; len gets its length.
  bool take(const Item& it, std::size_t at, std::size_t& len) const {
    if (at >= end_) return false;
    std::uint32_t cp = h_.p[at];
    len = 1;
    if (cp >= 0x80) len = h_.decode(at, cp);
    return it.is_char ? cp == it.arg : prog_.classes[it.arg].contains(cp);
  }

  // The loop of a greedy x*: as far as it goes, then the rest from each stop, last first. A
  // marked loop position ends the run: from there on every stop was tried already.
  bool star_greedy(std::size_t i, std::size_t at) {
    const Item& it = items_[i];
    if (!mark(i, at)) return false;
    std::size_t last = at, len = 0;
    for (;;) {
      if (!it.is_char) {
        // ASCII characters straight from the class's bitmap, marked as they go.
        const auto& ascii = prog_.classes[it.arg].ascii;
        const std::uint64_t bit = std::uint64_t{1} << i;
        std::uint64_t* const seen = sc_.seen.data();
        const std::size_t base = base_, stop = std::min(end_, base + kSeqWindow - 1);
        std::size_t y = last;
        while (y < stop) {
          const unsigned b = h_.p[y];
          if (b >= 0x80 || !((ascii[b >> 6] >> (b & 63)) & 1)) break;
          std::uint64_t& w = seen[y + 1 - base];
          if (w & bit) break;
          w |= bit;
          ++y;
        }
        if (y != last) {
          steps += y - last;
          sc_.used = std::max(sc_.used, y + 1 - base);
          last = y;
        }
      }
      // Beyond ASCII, the window's edge, or the end of the run.
      if (!take(it, last, len) || !mark(i, last + len)) break;
      last += len;
    }
    if (gave_up) return false;
    for (std::size_t y = last;; --y) {
      while (y > at && (h_.p[y] & 0xC0) == 0x80) --y;  // back to a character's first byte
      if (match(i + 1, y)) return true;
      if (gave_up || y == at) return false;
    }
  }

  // The loop of a lazy x*?: the rest first, then one more character.
  bool star_lazy(std::size_t i, std::size_t at) {
    const Item& it = items_[i];
    std::size_t len = 0;
    for (;;) {
      if (!mark(i, at)) return false;
      if (match(i + 1, at)) return true;
      if (gave_up || !take(it, at, len)) return false;
      at += len;
    }
  }
};

// Whether a line start assertion holds at c.
bool line_start(Look l, const Hay& h, std::size_t c) { return h.look(l, c); }

// The next candidate in [c, end]: a line start the program's first bytes allow.
std::size_t next_line_start(const Program& prog, Look l, const Hay& h, std::size_t c, std::size_t end) {
  for (;;) {
    if (c > end) return kNoPos;
    if (!line_start(l, h, c)) {
      if (l == Look::StartLF) {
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
  if (prog.npatterns != 1) return {};
  const auto& insts = prog.insts;
  auto consuming = [&](std::uint32_t s) { return insts[s].op == Op::Char || insts[s].op == Op::Class; };
  auto item = [&](Item::Kind k, std::uint32_t s, bool greedy) {
    return Item{k, greedy, insts[s].op == Op::Char, insts[s].a};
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

std::optional<bool> sequence_search(const Program& prog, const Hay& h, std::size_t start, std::size_t end,
                                    bool anchored, std::size_t* slots, std::uint32_t nslots, Cache& c,
                                    std::uint64_t& steps) {
  const auto& items = prog.sequence;
  Look l = Look::StartLF;
  for (const Item& it : items) {
    if (it.kind == Item::Look) {
      l = static_cast<Look>(it.arg);
      break;
    }
  }
  SeqScratch& sc = seq_scratch();
  sc.clear();
  SeqMatcher m(prog, h, end, sc);
  std::uint64_t polled = 0;
  std::optional<bool> result = false;
  for (std::size_t at = start;;) {
    const std::size_t cand =
        anchored ? (line_start(l, h, start) ? start : kNoPos) : next_line_start(prog, l, h, at, end);
    ++m.steps;
    if (cand == kNoPos) break;
    m.rebase(cand);
    if (m.match(0, cand)) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == Item::Save && items[i].arg < nslots) slots[items[i].arg] = sc.at[i];
      }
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
      // Nothing half-done here: the marks are dropped at the next search's start.
      c.poll.add(m.steps - polled);
      polled = m.steps;
    }
  }
  c.poll.add(m.steps - polled);
  steps += m.steps;
  return result;
}

}  // namespace lk::regex::detail
