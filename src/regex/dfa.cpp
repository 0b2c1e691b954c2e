#include "regex/dfa.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "regex/exec.hpp"
#include "regex/program.hpp"
#include "regex/utf8.hpp"

namespace lk::regex::detail {

namespace {

// What the assertions need to know of the character on either side of a position.
enum : std::uint8_t { kWordU = 1, kWordA = 2, kLF = 4, kCR = 8, kEdge = 16 };

std::atomic<std::size_t> g_cache_limit{2u << 20};

// Characters the fast paths take between two interrupt checks.
constexpr std::size_t kSlice = 1u << 16;
// The prefilter is judged after this many candidates, and kept only if they skipped this many
// bytes each on average. The folded pair search pays a compare per folded byte value every 16
// bytes and stops often on common pairs: it must skip this many more bytes per value.
constexpr std::size_t kPrefilterTrial = 64;
constexpr std::size_t kPrefilterMinSkip = 16;
constexpr std::size_t kPrefilterSkipPerFold = 4;
// Runs of one class at least this long that every match begins with are skipped to from the
// idle state (shorter ones are cheaper to step through).
constexpr std::size_t kMinRunSkip = 16;

// Work of this thread's DFA searches not yet counted towards an interrupt check: short
// searches add up, and a check happens at the start of a search or between slices, where
// nothing is half-built.
thread_local std::uint64_t t_unpolled = 0;
constexpr std::uint64_t kPollBatch = 1024;

class Poller {
 public:
  explicit Poller(std::uint64_t& steps) : steps_(steps), base_(steps) { poll(); }
  ~Poller() { t_unpolled += steps_ - base_; }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  // Short searches hand their work on in batches: the interrupt check counts in far larger
  // units anyway.
  void poll() {
    t_unpolled += steps_ - base_;
    base_ = steps_;
    if (t_unpolled < kPollBatch) return;
    const std::uint64_t units = t_unpolled;
    t_unpolled = 0;
    poll_interrupt(units);
  }

 private:
  std::uint64_t& steps_;
  std::uint64_t base_;
};

bool ascii_word(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::uint8_t char_flags(std::uint32_t c) {
  std::uint8_t f = 0;
  if (c < 128) {
    if (ascii_word(c)) f |= kWordA | kWordU;
    if (c == '\n') f |= kLF;
    if (c == '\r') f |= kCR;
  } else if (is_word_char(c)) {
    f |= kWordU;
  }
  return f;
}

bool look_holds(Look l, std::uint8_t before, std::uint8_t after) {
  const bool wbu = before & kWordU, wau = after & kWordU, wba = before & kWordA, waa = after & kWordA;
  switch (l) {
    case Look::Start: return before & kEdge;
    case Look::End: return after & kEdge;
    case Look::StartLF: return before & (kEdge | kLF);
    case Look::EndLF: return after & (kEdge | kLF);
    case Look::StartCRLF: return (before & (kEdge | kLF)) || ((before & kCR) && !(after & kLF));
    case Look::EndCRLF: return (after & (kEdge | kCR)) || ((after & kLF) && !(before & kCR));
    case Look::WordAscii: return wba != waa;
    case Look::WordAsciiNegate: return wba == waa;
    case Look::WordUnicode: return wbu != wau;
    case Look::WordUnicodeNegate: return wbu == wau;
    case Look::WordStartAscii: return !wba && waa;
    case Look::WordEndAscii: return wba && !waa;
    case Look::WordStartUnicode: return !wbu && wau;
    case Look::WordEndUnicode: return wbu && !wau;
    case Look::WordStartHalfAscii: return !wba;
    case Look::WordEndHalfAscii: return !waa;
    case Look::WordStartHalfUnicode: return !wbu;
    case Look::WordEndHalfUnicode: return !wau;
  }
  return false;
}

// The flags a look reads (of either side).
std::uint8_t look_reads(Look l) {
  switch (l) {
    case Look::Start:
    case Look::End: return kEdge;
    case Look::StartLF:
    case Look::EndLF: return kEdge | kLF;
    case Look::StartCRLF:
    case Look::EndCRLF: return kEdge | kLF | kCR;
    case Look::WordAscii:
    case Look::WordAsciiNegate:
    case Look::WordStartAscii:
    case Look::WordEndAscii:
    case Look::WordStartHalfAscii:
    case Look::WordEndHalfAscii: return kWordA;
    default: return kWordU;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class DfaCache {
 public:
  enum class Kind : std::uint8_t { Leftmost, Set };

  // A state is named by its row offset in the table, tagged.
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
  static constexpr std::uint32_t kSpecial = 0x40000000u;  // target matches, is dead or idle
  static constexpr std::uint32_t kOffset = 0x3FFFFFFFu;
  // The table holds links: the address of the target's row, with the low bits as tags, so that
  // the fast loops follow a transition with one load (no add on the chain from byte to byte).
  static constexpr std::uint64_t kLinkUnknown = 1;
  static constexpr std::uint64_t kLinkSpecial = 2;
  static constexpr std::uint64_t kLinkTags = 3;

  struct State {
    std::uint32_t kernel_at, kernel_len;  // NFA states to close over, in priority order
    std::uint32_t match_at, match_len;    // patterns that matched just before this state's character
    std::uint8_t prev;                    // flags of the character before (masked)
    bool unanchored;                      // a new thread starts at every position
    bool dead;                            // nothing can match any more
    bool idle;                            // only the restart thread: a prefilter may skip ahead
  };

  DfaCache(const Program& prog, Kind kind, bool reverse) : prog_(prog), kind_(kind), reverse_(reverse) {
    build_alphabet();
    // Columns: the ASCII classes, the text's edge, and one for every byte >= 0x80 that stays
    // unknown, so the fast loops test each byte once.
    stride_ = nascii_ + 2;
    for (std::uint32_t b = 0; b < 256; ++b) byte_col_[b] = b < 128 ? ascii_class_[b] : nascii_ + 1;
    // Offsets are multiples of the stride: the state index by multiplying with the inverse of
    // the stride's odd part (mod 2^32) in place of a division.
    stride_shift_ = static_cast<std::uint32_t>(__builtin_ctz(stride_));
    const std::uint32_t odd = stride_ >> stride_shift_;
    stride_inverse_ = odd;
    for (int k = 0; k < 5; ++k) stride_inverse_ *= 2 - odd * stride_inverse_;
    seen_.assign(prog.insts.size(), 0);
    prog_fingerprints_empty_ = reverse || kind != Kind::Leftmost || prog.fingerprints.empty();
    // A literal prefix skips far. The first-byte searches pay only where candidates are
    // sparse (a first byte of `[a-zA-Z]+ing` is every letter of a text): tried first, dropped
    // (drop_prefilter) on a text where they are not.
    if (!reverse && prog.prefix.size() >= 2) {
      prefilter_ = true;
    } else if (!reverse && kind == Kind::Leftmost && !prog.fingerprints.empty() && prog.fold_pairs.empty()) {
      prefilter_ = on_trial_ = fingerprints_ = true;
      min_skip_ = kPrefilterMinSkip;
    } else if (!reverse && kind == Kind::Leftmost && prog.has_first_bytes) {
      prefilter_ = on_trial_ = true;
      min_skip_ =
          std::max(kPrefilterMinSkip, kPrefilterSkipPerFold * (prog.fold_first.size() + prog.fold_second.size()));
    } else if (!reverse && (prog.single_first_byte >= 0 || prog.first_range_count > 0)) {
      prefilter_ = true;
    }
    if (!reverse && kind == Kind::Leftmost && prog.chain_run && prog.chain.size() >= kMinRunSkip) {
      const CharClass& cc = prog.classes[prog.insts[prog.chain[0]].a];
      bool ascii = true;
      for (const Range& r : cc.ranges) ascii = ascii && r.second < 0x80;
      if (ascii) {
        run_len_ = prog.chain.size();
        for (const Range& r : cc.ranges) {
          for (std::uint32_t b = r.first; b <= r.second; ++b) run_class_[b] = true;
        }
      }
    }
  }

  // Every match begins with run_len() characters of one ASCII class: the first s in
  // [from, end - run_len()] where such a run begins, or kNoStart. A byte outside the class rules
  // out every start up to it; the bytes known to be in the class are not looked at again, so
  // each byte is read at most once, and most of a text not at all.
  std::size_t run_start(const unsigned char* p, std::size_t from, std::size_t end, std::uint64_t& steps) const {
    const std::size_t k = run_len_;
    std::size_t s = from;
    std::size_t known = s;  // [s, known) are in the class
    while (end >= k && s <= end - k) {
      std::size_t j = s + k;
      while (j > known && run_class_[p[j - 1]]) --j;
      steps += s + k - j + 1;
      if (j == known) return s;
      known = s + k;
      s = j;
    }
    return kNoStart;
  }
  std::size_t run_len() const { return run_len_; }

  // Counts a candidate the prefilter found `skip` bytes ahead. Where candidates come too densely
  // (over all searches so far), stepping the DFA through them is cheaper than restarting it;
  // a dense pair search first gives way to the fingerprint search, on trial in its turn.
  void judge_prefilter(std::size_t skip) {
    if (!on_trial_) return;
    pf_skipped_ += skip;
    if (++pf_asked_ == kPrefilterTrial) {
      if (pf_skipped_ < pf_asked_ * min_skip_ && !fingerprints_ && !prog_fingerprints_empty_) {
        // The branches' first three bytes come less densely than pairs of first bytes.
        fingerprints_ = true;
        min_skip_ = kPrefilterMinSkip;
      } else if (pf_skipped_ < pf_asked_ * min_skip_) {
        drop_prefilter();
        ++dfa_counters().prefilter_drops;
        on_trial_ = false;
      }
      pf_asked_ = pf_skipped_ = 0;
    }
  }

  // Stops skipping ahead from idle states, for good: idle states stop being special, so the
  // transitions into them are tagged anew.
  void drop_prefilter() {
    if (!prefilter_) return;
    prefilter_ = false;
    auto retag = [&](std::uint32_t& t) {
      if (t != kUnknown && (t & kSpecial)) t = tagged(t & kOffset);
    };
    for (std::uint64_t& l : trans_) {
      std::uint32_t t = unlink(l);
      retag(t);
      l = link(t);
    }
    for (auto& kv : wide_) retag(kv.second);
    recent_.fill(Recent{});
    for (std::uint32_t& t : start_) retag(t);
  }

  const Program& prog() const { return prog_; }
  Kind kind() const { return kind_; }
  bool prefilter() const { return prefilter_; }
  bool fingerprints() const { return fingerprints_; }
  std::uint32_t stride() const { return stride_; }
  // The row of the state at `off`; a link's row; a row's offset.
  const std::uint64_t* row(std::uint32_t off) const { return trans_.data() + off; }
  static const std::uint64_t* row_of(std::uint64_t l) { return reinterpret_cast<const std::uint64_t*>(l); }
  std::uint32_t offset_of(const std::uint64_t* row) const { return static_cast<std::uint32_t>(row - trans_.data()); }
  std::uint16_t ascii_class(unsigned char b) const { return ascii_class_[b]; }
  const std::uint32_t* byte_columns() const { return byte_col_.data(); }

  std::uint32_t class_of(std::uint32_t cp) const {
    if (cp < 128) return ascii_class_[cp];
    auto it = std::upper_bound(starts_.begin(), starts_.end(), cp);
    return static_cast<std::uint32_t>(it - starts_.begin()) - 1;
  }
  // class_of, remembered for the two-byte code points (accented letters).
  std::uint32_t class_of_cached(std::uint32_t cp) {
    if (cp < 0x80 || cp >= 0x800) return class_of(cp);
    if (two_byte_class_.empty()) two_byte_class_.assign(0x800 - 0x80, kUnknown);
    std::uint32_t& c = two_byte_class_[cp - 0x80];
    if (c == kUnknown) c = class_of(cp);
    return c;
  }
  std::uint8_t class_flags(std::uint32_t cls) const { return cls_flags_[cls]; }

  std::uint32_t index(std::uint32_t off) const { return (off >> stride_shift_) * stride_inverse_; }
  const State& state(std::uint32_t off) const { return states_[index(off)]; }
  const std::uint32_t* matches(const State& s) const { return pool_.data() + s.match_at; }

  // Per search: resets so far and the work done since the last one, for the give-up rule.
  struct Search {
    std::uint64_t& steps;
    std::size_t resets = 0;
    std::size_t chars_since_reset = 0;
    bool gave_up = false;
    // Where the prefilter last restarted the scan from the idle state: no thread began before.
    std::size_t restart = 0;
  };

  // The start state for a search whose first position has `before` on its left.
  std::uint32_t start(std::uint8_t before, bool anchored, Search& s) {
    const std::size_t k = static_cast<std::size_t>(before & mask_) * 2 + anchored;
    if (start_[k] != kUnknown) return start_[k];
    has_from_ = false;
    kernel_.clear();
    if (anchored) kernel_.push_back(prog_.start);
    matched_.clear();
    const std::uint32_t id = intern(before & mask_, !anchored, s);
    start_[k] = id;
    return id;
  }

  // The transition from state `from` (row offset) on class `cls`, or kEoi for the text's edge.
  std::uint32_t next(std::uint32_t from, std::uint32_t cls, Search& s) {
    const bool narrow = cls < nascii_ || cls == kEoi;
    const std::uint32_t col = cls == kEoi ? nascii_ : cls;
    if (narrow) {
      const std::uint64_t l = trans_[from + col];
      if (l != kLinkUnknown) return unlink(l);
    } else {
      const std::uint64_t key = key_of(from, cls);
      Recent& r = recent_[(key * 0x9E3779B97F4A7C15ull) >> 56];
      if (r.key == key) return r.value;
      auto it = wide_.find(key);
      if (it != wide_.end()) {
        r = Recent{key, it->second};
        return it->second;
      }
    }
    has_from_ = true;
    from_state_index_ = index(from);
    from_after_reset_ = from;
    const std::uint32_t t =
        compute(from, cls == kEoi ? std::uint8_t{kEdge} : cls_flags_[cls], cls == kEoi ? kNoChar : rep_[cls], s);
    if (s.gave_up) return kUnknown;
    // A reset moved the state we came from: store the transition at its new place.
    if (narrow) {
      trans_[from_after_reset_ + col] = link(t);
    } else {
      wide_.emplace(key_of(from_after_reset_, cls), t);
      bytes_ += 48;
    }
    return t;
  }

  // The transition on a character that is only looked at, never consumed (the end of a search
  // that stops before the text does). Not cached.
  std::uint32_t peek(std::uint32_t from, std::uint8_t after_flags, Search& s) {
    has_from_ = true;
    from_state_index_ = index(from);
    from_after_reset_ = from;
    return compute(from, after_flags, kNoChar, s);
  }

  static constexpr std::uint32_t kEoi = 0xFFFFFFFEu;

 private:
  static constexpr std::uint32_t kNoChar = 0xFFFFFFFFu;

  const Program& prog_;
  Kind kind_;
  bool reverse_;
  bool prefilter_ = false;
  bool on_trial_ = false;  // a prefilter that drop_prefilter may still turn off
  std::size_t pf_asked_ = 0, pf_skipped_ = 0;
  std::size_t min_skip_ = kPrefilterMinSkip;
  bool fingerprints_ = false;  // the prefilter searches prog.fingerprints
  bool prog_fingerprints_empty_ = true;
  std::size_t run_len_ = 0;  // see run_start
  std::array<bool, 256> run_class_{};
  std::uint8_t mask_ = 0;  // the flags any assertion reads

  // Alphabet: classes of code points that every instruction treats alike; the ASCII ones first.
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> rep_;
  std::vector<std::uint8_t> cls_flags_;
  std::array<std::uint16_t, 128> ascii_class_{};
  std::array<std::uint32_t, 256> byte_col_{};
  std::uint32_t nascii_ = 0;
  std::uint32_t stride_ = 1;
  std::uint32_t stride_shift_ = 0, stride_inverse_ = 1;

  std::vector<State> states_;
  std::vector<std::uint64_t> trans_;
  std::vector<std::uint32_t> pool_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::unordered_map<std::uint64_t, std::uint32_t> wide_;  // transitions on non-ASCII classes
  // The wide transitions used last, in front of the map.
  struct Recent {
    std::uint64_t key = ~std::uint64_t{0};
    std::uint32_t value = 0;
  };
  std::array<Recent, 256> recent_{};
  std::vector<std::uint32_t> two_byte_class_;
  std::array<std::uint32_t, 64> start_ = fresh_starts();
  std::size_t bytes_ = 0;
  std::uint32_t from_after_reset_ = 0;

  // Scratch.
  std::vector<std::uint32_t> seen_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint32_t> list_;
  std::vector<std::uint32_t> kernel_;
  std::vector<std::uint32_t> matched_;
  std::string key_;

  static std::array<std::uint32_t, 64> fresh_starts() {
    std::array<std::uint32_t, 64> a;
    a.fill(kUnknown);
    return a;
  }
  std::uint64_t link(std::uint32_t t) const {
    if (t == kUnknown) return kLinkUnknown;
    return reinterpret_cast<std::uintptr_t>(trans_.data() + (t & kOffset)) | ((t & kSpecial) ? kLinkSpecial : 0);
  }
  std::uint32_t unlink(std::uint64_t l) const {
    if (l == kLinkUnknown) return kUnknown;
    return offset_of(row_of(l & ~kLinkTags)) | ((l & kLinkSpecial) ? kSpecial : 0);
  }
  std::uint64_t key_of(std::uint32_t from, std::uint32_t cls) const {
    return (static_cast<std::uint64_t>(index(from)) << 32) | cls;
  }

  void build_alphabet() {
    std::vector<std::uint32_t> cuts = {0,       128, '0',     '9' + 1, 'A',      'Z' + 1, '_',
                                       '_' + 1, 'a', 'z' + 1, '\n',    '\n' + 1, '\r',    '\r' + 1};
    bool unicode_word = false;
    for (const Inst& x : prog_.insts) {
      if (x.op == Op::Char) {
        cuts.push_back(x.a);
        cuts.push_back(x.a + 1);
      } else if (x.op == Op::Look) {
        const std::uint8_t r = look_reads(static_cast<Look>(x.look));
        mask_ |= r;
        unicode_word = unicode_word || (r & kWordU);
      }
    }
    for (const CharClass& c : prog_.classes) {
      for (const Range& r : c.ranges) {
        cuts.push_back(r.first);
        cuts.push_back(r.second + 1);
      }
    }
    if (unicode_word) {
      for (const Range& r : perl_word()) {
        cuts.push_back(r.first);
        cuts.push_back(r.second + 1);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    while (!cuts.empty() && cuts.back() > kMaxScalar) cuts.pop_back();
    starts_ = cuts;
    for (std::size_t k = 0; k < starts_.size(); ++k) {
      const std::uint32_t lo = starts_[k];
      const std::uint32_t hi = k + 1 < starts_.size() ? starts_[k + 1] - 1 : kMaxScalar;
      // A member that is a scalar value (a class may begin among the surrogates).
      std::uint32_t rep = lo;
      if (rep >= 0xD800 && rep <= 0xDFFF) rep = std::min<std::uint32_t>(0xE000, hi);
      rep_.push_back(rep);
      cls_flags_.push_back(char_flags(rep));
      if (lo < 128) {
        for (std::uint32_t c = lo; c <= hi && c < 128; ++c) ascii_class_[c] = static_cast<std::uint16_t>(k);
        nascii_ = static_cast<std::uint32_t>(k + 1);
      }
    }
  }

  bool accepts(const Inst& x, std::uint32_t cp) const {
    return x.op == Op::Char ? cp == x.a : prog_.classes[x.a].contains(cp);
  }

  // Builds (or finds) the state after `from` on a character with flags `after` (rep: a member,
  // kNoChar for the edge or a character only looked at).
  std::uint32_t compute(std::uint32_t from, std::uint8_t after, std::uint32_t rep, Search& s) {
    const State st = state(from);
    // Text order: scanning leftwards, the character consumed is the one before the position.
    const std::uint8_t before = reverse_ ? after : st.prev;
    const std::uint8_t right = reverse_ ? st.prev : after;
    if (++stamp_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      stamp_ = 1;
    }
    list_.clear();
    // Closure in priority order: the kernel, then the restart thread.
    const std::size_t nk = st.kernel_len + (st.unanchored ? 1 : 0);
    for (std::size_t i = 0; i < nk; ++i) {
      const std::uint32_t root = i < st.kernel_len ? pool_[st.kernel_at + i] : prog_.start;
      stack_.clear();
      stack_.push_back(root);
      while (!stack_.empty()) {
        std::uint32_t sid = stack_.back();
        stack_.pop_back();
        for (;;) {
          if (seen_[sid] == stamp_) break;
          seen_[sid] = stamp_;
          const Inst& x = prog_.insts[sid];
          if (x.op == Op::Split) {
            stack_.push_back(x.b);
            sid = x.a;
          } else if (x.op == Op::Save) {
            sid = x.b;
          } else if (x.op == Op::Look) {
            if (!look_holds(static_cast<Look>(x.look), before, right)) break;
            sid = x.b;
          } else {
            if (x.op != Op::Fail) list_.push_back(sid);
            break;
          }
        }
      }
    }
    s.steps += list_.size() + 1;
    // Step over the character; a match cuts every lower-priority thread (leftmost-first).
    kernel_.clear();
    matched_.clear();
    bool cut = false;
    if (++stamp_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      stamp_ = 1;
    }
    for (std::uint32_t sid : list_) {
      const Inst& x = prog_.insts[sid];
      if (x.op == Op::Match) {
        if (std::find(matched_.begin(), matched_.end(), x.a) == matched_.end()) matched_.push_back(x.a);
        if (kind_ == Kind::Leftmost) {
          cut = true;
          break;
        }
        continue;
      }
      if (rep == kNoChar || !accepts(x, rep)) continue;
      if (seen_[x.b] != stamp_) {
        seen_[x.b] = stamp_;
        kernel_.push_back(x.b);
      }
    }
    const bool unanchored = st.unanchored && !cut;
    return intern(static_cast<std::uint8_t>(after & mask_), unanchored, s);
  }

  // The state for kernel_/matched_ with these flags, made if new. May reset the cache, after
  // which `from_after_reset_` holds the re-made state we came from.
  std::uint32_t intern(std::uint8_t prev, bool unanchored, Search& s) {
    key_.clear();
    key_.push_back(static_cast<char>(prev));
    key_.push_back(static_cast<char>(unanchored));
    auto put = [&](std::uint32_t v) { key_.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(static_cast<std::uint32_t>(matched_.size()));
    for (std::uint32_t m : matched_) put(m);
    for (std::uint32_t k : kernel_) put(k);
    auto it = ids_.find(key_);
    if (it != ids_.end()) return tagged(it->second);
    return make(prev, unanchored, s);
  }

  std::uint32_t tagged(std::uint32_t off) const {
    const State& st = state(off);
    const bool special = st.match_len > 0 || st.dead || (st.idle && (prefilter_ || run_len_));
    return off | (special ? kSpecial : 0);
  }

  std::uint32_t make(std::uint8_t prev, bool unanchored, Search& s) {
    const std::size_t cost = stride_ * 8 + sizeof(State) + 2 * key_.size() + 64;
    if (bytes_ + cost > g_cache_limit.load(std::memory_order_relaxed) && !states_.empty()) {
      if (!reset(s)) return kUnknown;
    }
    State st{};
    st.kernel_at = static_cast<std::uint32_t>(pool_.size());
    st.kernel_len = static_cast<std::uint32_t>(kernel_.size());
    pool_.insert(pool_.end(), kernel_.begin(), kernel_.end());
    st.match_at = static_cast<std::uint32_t>(pool_.size());
    st.match_len = static_cast<std::uint32_t>(matched_.size());
    pool_.insert(pool_.end(), matched_.begin(), matched_.end());
    st.prev = prev;
    st.unanchored = unanchored;
    st.dead = kernel_.empty() && !unanchored;
    st.idle = kernel_.empty() && unanchored;
    const auto off = static_cast<std::uint32_t>(states_.size() * stride_);
    if (off + stride_ > kOffset) {
      // Offsets would overflow their tag bits: treat as a full cache.
      if (!reset(s)) return kUnknown;
      return make(prev, unanchored, s);
    }
    states_.push_back(st);
    const std::uint64_t* old = trans_.data();
    trans_.resize(trans_.size() + stride_, kLinkUnknown);
    if (trans_.data() != old && old) {
      // The rows moved: so do the links.
      const auto shift = reinterpret_cast<std::uintptr_t>(trans_.data()) - reinterpret_cast<std::uintptr_t>(old);
      for (std::uint64_t& l : trans_) {
        if (l != kLinkUnknown) l += shift;
      }
    }
    ids_.emplace(key_, off);
    bytes_ += cost;
    ++s.steps;
    return tagged(off);
  }

  // Empties the cache, keeping the state a transition is being computed from (re-made first;
  // its new offset goes to from_after_reset_). False when the search should give up: the cache
  // filled again after little work.
  bool reset(Search& s) {
    if (s.resets > 0 && s.chars_since_reset < 8 * states_.size()) {
      s.gave_up = true;
      ++dfa_counters().give_ups;
      return false;
    }
    ++s.resets;
    ++dfa_counters().resets;
    s.chars_since_reset = 0;
    s.steps += states_.size();
    // Keep what the caller is building (kernel_/matched_/key_) and the state it came from.
    std::vector<std::uint32_t> kernel = kernel_, matched = matched_;
    std::string key = key_;
    const bool keep = has_from_;
    const State from = keep ? states_[from_state_index_] : State{};
    std::vector<std::uint32_t> from_kernel, from_matched;
    if (keep) {
      from_kernel.assign(pool_.begin() + from.kernel_at, pool_.begin() + from.kernel_at + from.kernel_len);
      from_matched.assign(pool_.begin() + from.match_at, pool_.begin() + from.match_at + from.match_len);
    }
    states_.clear();
    trans_.clear();
    pool_.clear();
    ids_.clear();
    wide_.clear();
    recent_.fill(Recent{});
    start_ = fresh_starts();
    bytes_ = 0;
    if (keep) {
      // Re-make the state we are leaving.
      kernel_ = from_kernel;
      matched_ = from_matched;
      key_.clear();
      key_.push_back(static_cast<char>(from.prev));
      key_.push_back(static_cast<char>(from.unanchored));
      auto put = [&](std::uint32_t v) { key_.append(reinterpret_cast<const char*>(&v), sizeof v); };
      put(static_cast<std::uint32_t>(matched_.size()));
      for (std::uint32_t m : matched_) put(m);
      for (std::uint32_t k : kernel_) put(k);
      from_after_reset_ = make(from.prev, from.unanchored, s) & kOffset;
      from_state_index_ = index(from_after_reset_);
    }
    kernel_ = std::move(kernel);
    matched_ = std::move(matched);
    key_ = std::move(key);
    return true;
  }

  bool has_from_ = false;
  std::size_t from_state_index_ = 0;
};

DfaSlots::DfaSlots() = default;
DfaSlots::~DfaSlots() = default;

namespace {

// The program's cache, locked for the search; a private one when another thread holds it.
class CacheLease {
 public:
  CacheLease(const Program& prog, DfaCache::Kind kind, bool reverse) {
    DfaSlots* slots = prog.dfa.get();
    if (slots && !slots->busy.load(std::memory_order_relaxed) &&
        !slots->busy.exchange(true, std::memory_order_acquire)) {
      hold_.slots = slots;
      if (!slots->cache || &slots->cache->prog() != &prog || slots->cache->kind() != kind) {
        slots->cache = std::make_unique<DfaCache>(prog, kind, reverse);
      }
      cache_ = slots->cache.get();
    } else {
      own_ = std::make_unique<DfaCache>(prog, kind, reverse);
      cache_ = own_.get();
    }
  }
  DfaCache& operator*() const { return *cache_; }
  DfaCache* operator->() const { return cache_; }

 private:
  struct Hold {
    DfaSlots* slots = nullptr;
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (slots) slots->busy.store(false, std::memory_order_release);
    }
  } hold_;
  std::unique_ptr<DfaCache> own_;
  DfaCache* cache_ = nullptr;
};

std::uint8_t flags_before(const DfaCache& c, const unsigned char* p, std::size_t at) {
  if (at == 0) return kEdge;
  if (p[at - 1] < 0x80) return c.class_flags(c.ascii_class(p[at - 1]));
  return char_flags(decode_utf8_before(p, p + at));
}

std::uint8_t flags_at(const unsigned char* p, std::size_t len, std::size_t at) {
  if (at >= len) return kEdge;
  std::uint32_t cp;
  decode_utf8(p + at, p + len, cp);
  return char_flags(cp);
}

// The forward scan of the leftmost and set searches: from the idle state the prefilter skips
// ahead, the ASCII fast path runs in slices with an interrupt check between them, and every other
// code point goes through the cache. `on_special` sees each match or dead transition (with `at`
// still before its code point) and says whether to go on; `done` gives the result of a scan that
// stops early. Returns nullopt at `end`, with `st` the state there.
template <class OnSpecial, class Done>
std::optional<DfaResult> scan_forward(const Program& prog, DfaCache& c, Poller& poller, DfaCache::Search& s,
                                      const unsigned char* p, std::size_t len, std::size_t end, bool anchored,
                                      bool judge, std::size_t& at, std::uint32_t& st, std::uint64_t& steps,
                                      OnSpecial&& on_special, Done&& done) {
  std::size_t poll_at = at + kSlice;
  for (;;) {
    if ((c.prefilter() || c.run_len()) && c.state(st & DfaCache::kOffset).idle) {
      std::size_t cand = at;
      if (c.prefilter()) {
        cand = next_start_candidate(prog, p, len, at, end, steps, c.fingerprints());
        if (cand == kNoStart) return done();
        if (judge) c.judge_prefilter(cand - at);
      }
      if (c.run_len()) {
        cand = c.run_start(p, cand, end, steps);
        if (cand == kNoStart) return done();
      }
      if (cand != at) {
        at = cand;
        st = c.start(flags_before(c, p, at), anchored, s);
        if (s.gave_up) return DfaResult::GaveUp;
      }
      s.restart = at;
    }
    if (at >= end) return std::nullopt;
    if (at >= poll_at) {
      poller.poll();
      poll_at = at + kSlice;
    }
    const std::size_t stop = std::min(end, poll_at);
    {
      // Locals only: nothing in the loop writes memory. A tagged link (special, unknown, or
      // any byte >= 0x80) ends it; four bytes per round.
      const std::uint32_t* col = c.byte_columns();
      const std::uint64_t* row = c.row(st & DfaCache::kOffset);
      std::size_t i = at;
      bool tagged = false;
      for (; stop - i >= 4; i += 4) {
        const std::uint64_t l0 = row[col[p[i]]];
        if (l0 & DfaCache::kLinkTags) {
          tagged = true;
          break;
        }
        const std::uint64_t l1 = DfaCache::row_of(l0)[col[p[i + 1]]];
        if (l1 & DfaCache::kLinkTags) {
          row = DfaCache::row_of(l0);
          i += 1;
          tagged = true;
          break;
        }
        const std::uint64_t l2 = DfaCache::row_of(l1)[col[p[i + 2]]];
        if (l2 & DfaCache::kLinkTags) {
          row = DfaCache::row_of(l1);
          i += 2;
          tagged = true;
          break;
        }
        const std::uint64_t l3 = DfaCache::row_of(l2)[col[p[i + 3]]];
        if (l3 & DfaCache::kLinkTags) {
          row = DfaCache::row_of(l2);
          i += 3;
          tagged = true;
          break;
        }
        row = DfaCache::row_of(l3);
      }
      if (!tagged) {
        for (; i < stop; ++i) {
          const std::uint64_t l = row[col[p[i]]];
          if (l & DfaCache::kLinkTags) {
            tagged = true;
            break;
          }
          row = DfaCache::row_of(l);
        }
      }
      steps += i - at;
      s.chars_since_reset += i - at;
      at = i;
      st = c.offset_of(row);
      if (!tagged) {
        if (at >= end) return std::nullopt;
        continue;
      }
    }
    // A special or unknown transition, or a code point beyond ASCII.
    std::uint32_t cp = p[at];
    std::size_t clen = 1;
    std::uint32_t cls;
    if (cp < 0x80) {
      cls = c.ascii_class(static_cast<unsigned char>(cp));
    } else {
      clen = decode_utf8(p + at, p + len, cp);
      cls = c.class_of_cached(cp);
    }
    const std::uint32_t t = c.next(st & DfaCache::kOffset, cls, s);
    if (s.gave_up) return DfaResult::GaveUp;
    ++steps;
    ++s.chars_since_reset;
    if ((t & DfaCache::kSpecial) && !on_special(t)) return done();
    st = t;
    at += clen;
  }
}

}  // namespace

DfaResult dfa_find_end(const Program& prog, const unsigned char* p, std::size_t len, std::size_t start, std::size_t end,
                       bool anchored, bool earliest, std::size_t& match_end, std::uint64_t& steps,
                       std::size_t* starts_from) {
  Poller poller(steps);
  CacheLease c(prog, DfaCache::Kind::Leftmost, false);
  DfaCache::Search s{steps};
  s.restart = start;
  std::uint32_t st = c->start(flags_before(*c, p, start), anchored, s);
  if (s.gave_up) return DfaResult::GaveUp;
  bool found = false;
  std::size_t at = start;
  // The threads alive at the first match all began at or after the last restart before it.
  auto first_match = [&] {
    if (!found && starts_from) *starts_from = s.restart;
  };
  auto special = [&](std::uint32_t t) -> bool {  // false: stop
    const DfaCache::State& info = c->state(t & DfaCache::kOffset);
    if (info.match_len) {
      first_match();
      found = true;
      match_end = at;
      if (earliest) return false;
    }
    return !info.dead;
  };
  if (auto r = scan_forward(prog, *c, poller, s, p, len, end, anchored, true, at, st, steps, special,
                            [&] { return found ? DfaResult::Found : DfaResult::NotFound; }))
    return *r;
  // The position at the end: the assertions see what follows it.
  std::uint32_t t;
  if (end == len) {
    t = c->next(st & DfaCache::kOffset, DfaCache::kEoi, s);
  } else {
    t = c->peek(st & DfaCache::kOffset, flags_at(p, len, end), s);
  }
  if (s.gave_up) return DfaResult::GaveUp;
  if (c->state(t & DfaCache::kOffset).match_len) {
    first_match();
    found = true;
    match_end = end;
  }
  return found ? DfaResult::Found : DfaResult::NotFound;
}

DfaResult dfa_find_start(const Program& reverse, const unsigned char* p, std::size_t len, std::size_t lo,
                         std::size_t match_end, std::size_t& match_start, std::uint64_t& steps, bool earliest) {
  Poller poller(steps);
  CacheLease c(reverse, DfaCache::Kind::Set, true);
  DfaCache::Search s{steps};
  // Scanning leftwards, the character "before" in scan order is the one after the position.
  std::uint32_t st = c->start(flags_at(p, len, match_end), true, s);
  if (s.gave_up) return DfaResult::GaveUp;
  bool found = false;
  std::size_t at = match_end;
  std::size_t poll_at = at > kSlice ? at - kSlice : 0;
  while (at > lo) {
    if (at <= poll_at) {
      poller.poll();
      poll_at = at > kSlice ? at - kSlice : 0;
    }
    const std::size_t stop = std::max(lo, poll_at);
    {
      const std::uint32_t* col = c->byte_columns();
      const std::uint64_t* row = c->row(st & DfaCache::kOffset);
      std::size_t i = at;
      bool tagged = false;
      for (; i > stop; --i) {
        const std::uint64_t l = row[col[p[i - 1]]];
        if (l & DfaCache::kLinkTags) {
          tagged = true;
          break;
        }
        row = DfaCache::row_of(l);
      }
      steps += at - i;
      s.chars_since_reset += at - i;
      at = i;
      st = c->offset_of(row);
      if (!tagged) {
        if (at <= lo) break;
        continue;
      }
    }
    std::uint32_t cp = p[at - 1];
    std::size_t clen = 1;
    std::uint32_t cls;
    if (cp < 0x80) {
      cls = c->ascii_class(static_cast<unsigned char>(cp));
    } else {
      cp = decode_utf8_before(p, p + at);
      clen = utf8_len(cp);
      if (clen > at - lo) clen = 1;  // never past the lower bound (ill-formed text)
      cls = c->class_of_cached(cp);
    }
    const std::uint32_t t = c->next(st & DfaCache::kOffset, cls, s);
    if (s.gave_up) return DfaResult::GaveUp;
    ++steps;
    ++s.chars_since_reset;
    const DfaCache::State& info = c->state(t & DfaCache::kOffset);
    if (info.match_len) {
      found = true;
      match_start = at;
      if (earliest) return DfaResult::Found;
    }
    if (info.dead) return found ? DfaResult::Found : DfaResult::NotFound;
    st = t;
    at -= clen;
  }
  std::uint32_t t;
  if (lo == 0) {
    t = c->next(st & DfaCache::kOffset, DfaCache::kEoi, s);
  } else {
    t = c->peek(st & DfaCache::kOffset, flags_before(*c, p, lo), s);
  }
  if (s.gave_up) return DfaResult::GaveUp;
  if (c->state(t & DfaCache::kOffset).match_len) {
    found = true;
    match_start = lo;
  }
  return found ? DfaResult::Found : DfaResult::NotFound;
}

DfaResult dfa_set(const Program& prog, const unsigned char* p, std::size_t len, std::vector<bool>& matched,
                  std::uint64_t& steps) {
  Poller poller(steps);
  CacheLease c(prog, DfaCache::Kind::Set, false);
  DfaCache::Search s{steps};
  std::size_t remaining = prog.npatterns;
  for (bool m : matched) remaining -= m;
  std::uint32_t st = c->start(kEdge, false, s);
  if (s.gave_up) return DfaResult::GaveUp;
  std::size_t at = 0;
  auto take = [&](std::uint32_t t) {
    const DfaCache::State& info = c->state(t & DfaCache::kOffset);
    const std::uint32_t* ids = c->matches(info);
    for (std::uint32_t i = 0; i < info.match_len; ++i) {
      if (!matched[ids[i]]) {
        matched[ids[i]] = true;
        --remaining;
      }
    }
    return remaining > 0;
  };
  if (auto r = scan_forward(prog, *c, poller, s, p, len, len, false, false, at, st, steps, take,
                            [] { return DfaResult::Found; }))
    return *r;
  const std::uint32_t t = c->next(st & DfaCache::kOffset, DfaCache::kEoi, s);
  if (s.gave_up) return DfaResult::GaveUp;
  take(t);
  return DfaResult::Found;
}

DfaCounters& dfa_counters() {
  thread_local DfaCounters c;
  return c;
}

std::size_t set_dfa_cache_limit(std::size_t bytes) { return g_cache_limit.exchange(bytes); }

}  // namespace lk::regex::detail
