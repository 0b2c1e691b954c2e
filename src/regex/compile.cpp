/*
 * Compiles one or more translated patterns into a Program of numbered states, then records facts
 * the matchers use to skip work. Compiler first builds a loose graph of CInst states, where empty
 * states and unions of any width are allowed and each sub-pattern becomes a Ref fragment whose
 * open end is patched to whatever follows. finalize renumbers that graph densely, drops empty
 * states and single-branch unions, and expands each union into a chain of binary Split states.
 * analyze then walks the final states to find the anchor, the literal prefix, the leading chain,
 * the split filters, the run shape and the first and second bytes. For a single pattern,
 * compile_program also builds a reversed program and adds required literals, fingerprints, a lead
 * literal and the search plans.
 */
#include <algorithm>
#include <cassert>
#include <map>
#include <stdexcept>

#include "common/text.hpp"
#include "regex/dfa.hpp"
#include "regex/exec.hpp"
#include "regex/program.hpp"
#include "regex/utf8.hpp"

namespace lk::regex::detail {
namespace {

// Marks a next edge that was never patched; resolve turns it into the shared Fail state.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Empty and Union exist only in this loose form. finalize drops Empty states and expands each
// Union into a chain of Split states.
enum class COp : std::uint8_t { Empty, Char, Class, Look, Union, Save, Match, Fail };

struct CInst {
  COp op = COp::Empty;
  bool reverse = false;  // lazy union: alternatives tried in reverse order of patching
  std::uint8_t look = 0;
  std::uint32_t arg = 0;
  // A state left at kNone after compilation leads to Fail once finalize resolves its edges.
  std::uint32_t next = kNone;
  std::vector<std::uint32_t> alts;
};

// A compiled fragment: start is its entry, and end is the state whose outgoing edge is still open
// for patch to connect to what follows.
struct Ref {
  std::uint32_t start, end;
};

class Compiler {
 public:
  // Each pattern is wrapped as Save 0, body, Save 1, Match i, so slots 0 and 1 hold the overall
  // match bounds. For several patterns, one union joins their starts in pattern order, which puts
  // earlier patterns first.
  Program run(const std::vector<const Translated*>& patterns) {
    std::vector<std::uint32_t> starts;
    std::uint32_t max_captures = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      std::uint32_t s0 = add(COp::Save, 0);
      Ref body = c(patterns[i]->hir);
      std::uint32_t s1 = add(COp::Save, 1);
      std::uint32_t m = add(COp::Match, static_cast<std::uint32_t>(i));
      patch(s0, body.start);
      patch(body.end, s1);
      patch(s1, m);
      starts.push_back(s0);
      max_captures = std::max(max_captures, patterns[i]->captures);
    }
    std::uint32_t start;
    if (starts.size() == 1) {
      start = starts[0];
    } else {
      start = add(COp::Union);
      for (std::uint32_t s : starts) patch(start, s);
    }
    Program prog;
    prog.npatterns = static_cast<std::uint32_t>(patterns.size());
    // One pair of slots per group plus group 0, sized for the largest pattern. For example, at
    // most 3 captures gives 8 slots.
    prog.nslots = 2 * (max_captures + 1);
    finalize(prog, start);
    analyze(prog);
    return prog;
  }

 private:
  std::vector<CInst> c_;
  std::map<Ranges, std::uint32_t> class_ids_;
  std::vector<CharClass> classes_;

  // Only indices stay valid across calls: push_back may move c_, so do not keep a CInst reference
  // over an add.
  std::uint32_t add(COp op, std::uint32_t arg = 0) {
    CInst x;
    x.op = op;
    x.arg = arg;
    c_.push_back(std::move(x));
    return static_cast<std::uint32_t>(c_.size() - 1);
  }
  std::uint32_t add_union(bool greedy) {
    std::uint32_t u = add(COp::Union);
    c_[u].reverse = !greedy;
    return u;
  }
  // On a union each call appends a branch, so the order of patch calls is the order of preference.
  // Match and Fail have no exit and ignore the call; any other state has its next edge
  // overwritten.
  void patch(std::uint32_t from, std::uint32_t to) {
    CInst& x = c_[from];
    switch (x.op) {
      case COp::Union: x.alts.push_back(to); break;
      case COp::Match:
      case COp::Fail: break;
      default: x.next = to; break;
    }
  }

  Ref empty() {
    std::uint32_t e = add(COp::Empty);
    return {e, e};
  }

  // Identical range sets share one class id. The two-word ASCII bitmap covers code points below
  // 128; for example 'a' (97) is bit 33 of word 1.
  std::uint32_t class_id(const Ranges& r) {
    auto it = class_ids_.find(r);
    if (it != class_ids_.end()) return it->second;
    CharClass cc;
    cc.ranges = r;
    for (const Range& x : r) {
      for (std::uint32_t ch = x.first; ch <= x.second && ch < 128; ++ch) {
        cc.ascii[ch >> 6] |= 1ull << (ch & 63);
      }
    }
    auto id = static_cast<std::uint32_t>(classes_.size());
    classes_.push_back(std::move(cc));
    class_ids_.emplace(r, id);
    return id;
  }

  Ref c(const Hir& h) {
    switch (h.kind) {
      case HirKind::Empty: return empty();
      case HirKind::Literal: {
        std::uint32_t i = add(COp::Char, h.cp);
        return {i, i};
      }
      case HirKind::Class: {
        // A class with no ranges can never match, so it compiles to Fail.
        if (h.cls.empty()) {
          std::uint32_t i = add(COp::Fail);
          return {i, i};
        }
        std::uint32_t i = add(COp::Class, class_id(h.cls));
        return {i, i};
      }
      case HirKind::Look: {
        std::uint32_t i = add(COp::Look);
        c_[i].look = static_cast<std::uint8_t>(h.look);
        return {i, i};
      }
      case HirKind::Capture: {
        // Group i uses slots 2i and 2i+1; group 2, for example, uses slots 4 and 5.
        std::uint32_t s = add(COp::Save, 2 * h.index);
        Ref r = c(h.subs[0]);
        std::uint32_t e = add(COp::Save, 2 * h.index + 1);
        patch(s, r.start);
        patch(r.end, e);
        return {s, e};
      }
      case HirKind::Concat: {
        Ref first = c(h.subs[0]);
        std::uint32_t end = first.end;
        for (std::size_t i = 1; i < h.subs.size(); ++i) {
          Ref r = c(h.subs[i]);
          patch(end, r.start);
          end = r.end;
        }
        return {first.start, end};
      }
      case HirKind::Alternation: return alternation(h);
      case HirKind::Repetition: return repetition(h);
    }
    return empty();
  }

  static std::vector<const Hir*> items_of(const Hir& branch) {
    std::vector<const Hir*> out;
    if (branch.kind == HirKind::Concat) {
      for (const Hir& x : branch.subs) out.push_back(&x);
    } else {
      out.push_back(&branch);
    }
    return out;
  }

  // Only literals and classes are compared, so only they can be factored out as a shared prefix.
  static bool same_atom(const Hir& a, const Hir& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == HirKind::Literal) return a.cp == b.cp;
    if (a.kind == HirKind::Class) return a.cls == b.cls;
    return false;
  }

  Ref items(const std::vector<const Hir*>& xs, std::size_t from, std::size_t to) {
    if (from >= to) return empty();
    Ref first = c(*xs[from]);
    std::uint32_t end = first.end;
    for (std::size_t i = from + 1; i < to; ++i) {
      Ref r = c(*xs[i]);
      patch(end, r.start);
      end = r.end;
    }
    return {first.start, end};
  }

  // Leading characters or classes shared by every branch are matched once, before the branches
  // split (`ab|ac` as `a(?:b|c)`): the same paths in the same order, fewer states.
  Ref alternation(const Hir& h) {
    std::vector<std::vector<const Hir*>> branches;
    for (const Hir& b : h.subs) branches.push_back(items_of(b));
    std::size_t k = 0;
    // k counts the leading atoms that every branch shares and stops at the first branch that runs
    // out. For "ab|ac" k is 1; for "a|ab" k is also 1, and the first branch then has an empty
    // remainder.
    for (;; ++k) {
      if (k >= branches[0].size()) break;
      const Hir& a = *branches[0][k];
      if (a.kind != HirKind::Literal && a.kind != HirKind::Class) break;
      bool all = true;
      for (const auto& b : branches) all = all && k < b.size() && same_atom(a, *b[k]);
      if (!all) break;
    }
    // The prefix is compiled from branch 0 alone; same_atom has already shown that the other
    // branches begin with the same atoms.
    Ref prefix = items(branches[0], 0, k);
    // The union uses the plain order, so the branches keep their written priority. Every branch
    // end meets at e.
    std::uint32_t u = add(COp::Union);
    std::uint32_t e = add(COp::Empty);
    patch(prefix.end, u);
    for (const auto& b : branches) {
      Ref r = items(b, k, b.size());
      patch(u, r.start);
      patch(r.end, e);
    }
    return {prefix.start, e};
  }

  // Each copy is compiled separately, so the number of states grows with n.
  Ref exactly(const Hir& x, std::uint32_t n) {
    if (n == 0) return empty();
    Ref first = c(x);
    std::uint32_t end = first.end;
    for (std::uint32_t i = 1; i < n; ++i) {
      Ref r = c(x);
      patch(end, r.start);
      end = r.end;
    }
    return {first.start, end};
  }

  Ref repetition(const Hir& h) {
    const Hir& x = h.subs[0];
    bool greedy = h.greedy;
    // x? is a union of x and the exit. A lazy union is reversed at finalize, which makes skipping
    // x the first choice.
    if (!h.unbounded && h.min == 0 && h.max == 1) {
      std::uint32_t u = add_union(greedy);
      Ref r = c(x);
      std::uint32_t e = add(COp::Empty);
      patch(u, r.start);
      patch(u, e);
      patch(r.end, e);
      return {u, e};
    }
    if (h.unbounded) {
      std::uint32_t n = h.min;
      if (n == 0) {
        // When x always consumes, a single looping union is enough. The fragment both starts and
        // ends at that union.
        if (x.min_len && *x.min_len > 0) {
          std::uint32_t u = add_union(greedy);
          Ref r = c(x);
          patch(u, r.start);
          patch(r.end, u);
          return {u, u};
        }
        // x* where x can match empty is (?:x+)?, which keeps the preference order right.
        Ref r = c(x);
        // The outer question union lets the empty case exit without entering the loop, so an empty
        // x cannot make the plus loop spin.
        std::uint32_t plus = add_union(greedy);
        patch(r.end, plus);
        patch(plus, r.start);
        std::uint32_t question = add_union(greedy);
        std::uint32_t e = add(COp::Empty);
        patch(question, r.start);
        patch(question, e);
        patch(plus, e);
        return {question, e};
      }
      if (n == 1) {
        Ref r = c(x);
        std::uint32_t u = add_union(greedy);
        patch(r.end, u);
        patch(u, r.start);
        return {r.start, u};
      }
      // x{n,} becomes n-1 fixed copies followed by a looping last copy; x{3,}, for example,
      // becomes x x x+.
      Ref prefix = exactly(x, n - 1);
      Ref last = c(x);
      std::uint32_t u = add_union(greedy);
      patch(prefix.end, last.start);
      patch(last.end, u);
      patch(u, last.start);
      return {prefix.start, u};
    }
    if (h.min == h.max) return exactly(x, h.min);
    Ref prefix = exactly(x, h.min);
    std::uint32_t e = add(COp::Empty);
    std::uint32_t prev_end = prefix.end;
    // Each optional copy sits behind its own union that can leave straight to e. For example,
    // x{1,3} becomes x, then (x or exit), then (x or exit), then e.
    for (std::uint32_t i = h.min; i < h.max; ++i) {
      std::uint32_t u = add_union(greedy);
      Ref r = c(x);
      patch(prev_end, u);
      patch(u, r.start);
      patch(u, e);
      prev_end = r.end;
    }
    patch(prev_end, e);
    return {prefix.start, e};
  }

  // Drops empty states, turns unions into chains of binary splits.
  void finalize(Program& prog, std::uint32_t start) {
    const std::size_t n = c_.size();
    std::vector<std::uint32_t> out(n, kNone);
    std::uint32_t next_out = 0;
    // Live states get new dense numbers. Empty states and unions with fewer than two branches get
    // none and are passed through by resolve.
    for (std::size_t i = 0; i < n; ++i) {
      const CInst& x = c_[i];
      if (x.op == COp::Empty) continue;
      if (x.op == COp::Union && x.alts.size() < 2) continue;
      out[i] = next_out++;
    }
    std::uint32_t fail_index = kNone;
    // One shared Fail state is created only when some edge needs it, and it takes the next free
    // number.
    auto get_fail = [&]() {
      if (fail_index == kNone) fail_index = next_out++;
      return fail_index;
    };
    // Follows empty states and single-branch unions to the first numbered state. The guard stops a
    // loop made only of such states, which then resolves to Fail.
    auto resolve = [&](std::uint32_t i) -> std::uint32_t {
      for (std::size_t guard = 0; guard <= n; ++guard) {
        if (i == kNone) return get_fail();
        if (out[i] != kNone) return out[i];
        const CInst& x = c_[i];
        if (x.op == COp::Empty) {
          i = x.next;
        } else if (x.alts.empty()) {
          return get_fail();
        } else {
          i = x.alts[0];
        }
      }
      return get_fail();
    };
    // Resolve every edge first; extra split states are numbered after.
    struct Pending {
      std::uint32_t at;
      std::vector<std::uint32_t> targets;
    };
    std::vector<Inst> insts(next_out);
    std::vector<Pending> unions;
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i] == kNone) continue;
      const CInst& x = c_[i];
      Inst& y = insts[out[i]];
      y.look = x.look;
      y.a = 0;
      y.b = 0;
      switch (x.op) {
        case COp::Char:
          y.op = Op::Char;
          y.a = x.arg;
          y.b = resolve(x.next);
          break;
        case COp::Class:
          y.op = Op::Class;
          y.a = x.arg;
          y.b = resolve(x.next);
          break;
        case COp::Look:
          y.op = Op::Look;
          y.b = resolve(x.next);
          break;
        case COp::Save:
          y.op = Op::Save;
          y.a = x.arg;
          y.b = resolve(x.next);
          break;
        case COp::Match:
          y.op = Op::Match;
          y.a = x.arg;
          break;
        case COp::Fail: y.op = Op::Fail; break;
        case COp::Union: {
          Pending p{out[i], {}};
          for (std::uint32_t t : x.alts) p.targets.push_back(resolve(t));
          // Lazy unions list their branches backwards, so the later-patched exit comes first.
          if (x.reverse) std::reverse(p.targets.begin(), p.targets.end());
          unions.push_back(std::move(p));
          y.op = Op::Split;
          break;
        }
        case COp::Empty: break;
      }
    }
    prog.start = resolve(start);
    // resolve may have numbered a Fail state after insts was sized, so the vector is grown to
    // include it.
    insts.resize(next_out);
    for (const Pending& p : unions) {
      std::uint32_t at = p.at;
      // A union with targets t0, t1, t2 becomes Split(t0, new) at its own index, then new =
      // Split(t1, t2). Only the extra split states are appended.
      for (std::size_t k = 0; k + 1 < p.targets.size(); ++k) {
        std::uint32_t rest;
        if (k + 2 == p.targets.size()) {
          rest = p.targets[k + 1];
        } else {
          rest = static_cast<std::uint32_t>(insts.size());
          insts.push_back(Inst{Op::Split, 0, 0, 0});
        }
        insts[at] = Inst{Op::Split, 0, p.targets[k], rest};
        at = rest;
      }
    }
    if (fail_index != kNone) {
      if (insts.size() <= fail_index) insts.resize(fail_index + 1);
      // The Fail state is written last so that it replaces the default entry left there by resize.
      insts[fail_index] = Inst{Op::Fail, 0, 0, 0};
    }
    prog.insts = std::move(insts);
    prog.classes = std::move(classes_);
  }

  // Calls f(byte) for every first UTF-8 byte of the code points lo..hi.
  template <class F>
  static void for_each_lead_byte(std::uint32_t lo, std::uint32_t hi, F&& f) {
    // ASCII code points are their own first bytes. Above that, UTF-8 lead bytes rise with the code
    // point, so every byte from lo's lead to hi's lead is covered. For example, 0x80..0x7FF gives
    // 0xC2..0xDF.
    if (lo < 128) {
      for (std::uint32_t ch = lo; ch <= std::min<std::uint32_t>(hi, 127); ++ch) f(ch);
      if (hi < 128) return;
      lo = 128;
    }
    std::string a, b;
    append_utf8(a, lo);
    append_utf8(b, hi);
    for (unsigned v = static_cast<unsigned char>(a[0]); v <= static_cast<unsigned char>(b[0]); ++v) f(v);
  }

  static void mark_lead_bytes(Program& prog, std::uint32_t lo, std::uint32_t hi) {
    for_each_lead_byte(lo, hi, [&](unsigned v) { prog.first_bytes[v] |= Program::kAt; });
  }

  // First bytes consumable from `target` without passing through more than a bounded number
  // of states; false when a match is reachable without consuming (or the search is too big).
  static bool branch_mask(const Program& prog, std::uint32_t target, std::array<std::uint64_t, 4>& mask,
                          std::vector<std::uint32_t>& seen_at, std::uint32_t stamp) {
    // At most 256 states are visited per call; beyond that the mask is reported as unknown.
    constexpr std::size_t kBudget = 256;
    std::vector<std::uint32_t> stack{target};
    std::size_t visited = 0;
    mask.fill(0);
    auto mark = [&](std::uint32_t lo, std::uint32_t hi) {
      for_each_lead_byte(lo, hi, [&](unsigned v) { mask[v >> 6] |= 1ull << (v & 63); });
    };
    while (!stack.empty()) {
      std::uint32_t s = stack.back();
      stack.pop_back();
      // A fresh stamp for each call replaces clearing seen_at between calls.
      if (seen_at[s] == stamp) continue;
      seen_at[s] = stamp;
      if (++visited > kBudget) return false;
      const Inst& x = prog.insts[s];
      switch (x.op) {
        case Op::Char: mark(x.a, x.a); break;
        case Op::Class:
          for (const Range& r : prog.classes[x.a].ranges) mark(r.first, r.second);
          break;
        case Op::Look:
        case Op::Save: stack.push_back(x.b); break;
        case Op::Split:
          stack.push_back(x.b);
          stack.push_back(x.a);
          break;
        case Op::Match: return false;
        case Op::Fail: break;
      }
    }
    return true;
  }

  static void split_filters(Program& prog) {
    const std::size_t n = prog.insts.size();
    prog.filter_a.assign(n, Program::kNoFilter);
    prog.filter_b.assign(n, Program::kNoFilter);
    // Every split keeps kNoFilter, which means its branches are never filtered out.
    if (n > 20000) return;  // bounded compile time on very large programs
    std::vector<std::uint32_t> seen_at(n, 0);
    std::uint32_t stamp = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Inst& x = prog.insts[i];
      if (x.op != Op::Split) continue;
      std::array<std::uint64_t, 4> mask;
      // The mask array is reused for both branches, so each result is copied into split_masks
      // before the next call.
      if (branch_mask(prog, x.a, mask, seen_at, ++stamp)) {
        prog.filter_a[i] = static_cast<std::uint32_t>(prog.split_masks.size());
        prog.split_masks.push_back(mask);
      }
      if (branch_mask(prog, x.b, mask, seen_at, ++stamp)) {
        prog.filter_b[i] = static_cast<std::uint32_t>(prog.split_masks.size());
        prog.split_masks.push_back(mask);
      }
    }
  }

  static bool is_word_look(const Inst& x, bool& ascii) {
    if (x.op != Op::Look) return false;
    const auto l = static_cast<Look>(x.look);
    ascii = l == Look::WordAscii;
    return l == Look::WordAscii || l == Look::WordUnicode;
  }

  // Recognises Save 0, [\b], Class C, Split(C, next), [\b], Save 1, Match (see Program::Run).
  static void find_run(Program& prog) {
    const auto& insts = prog.insts;
    // The run shape is looked for only with one pattern and no capture groups, that is, two slots.
    if (prog.npatterns != 1 || prog.nslots != 2) return;
    Program::Run run;
    std::uint32_t s = prog.start;
    if (insts[s].op != Op::Save || insts[s].a != 0) return;
    s = insts[s].b;
    bool ascii_before = false, ascii_after = false;
    if (is_word_look(insts[s], ascii_before)) {
      run.before = true;
      s = insts[s].b;
    }
    const std::uint32_t cls_state = s;
    if (insts[s].op != Op::Class) return;
    run.cls = insts[s].a;
    s = insts[s].b;
    // The split must loop back to the class state, which makes the body the form C+.
    if (insts[s].op != Op::Split || insts[s].a != cls_state) return;
    s = insts[s].b;
    if (is_word_look(insts[s], ascii_after)) {
      run.after = true;
      s = insts[s].b;
    }
    if (insts[s].op != Op::Save || insts[s].a != 1) return;
    if (insts[insts[s].b].op != Op::Match) return;
    // Two boundaries of different kinds (ASCII and Unicode) rule out the run shape.
    if (run.before && run.after && ascii_before != ascii_after) return;
    run.ascii_boundary = run.before ? ascii_before : ascii_after;
    const Ranges& cls = prog.classes[run.cls].ranges;
    if (run.before || run.after) {
      const Ranges word = run.ascii_boundary ? Ranges{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}} : perl_word();
      // With a word boundary on either side, the class must contain only word characters.
      if (!set_difference(cls, word).empty()) return;
    }
    for (std::uint32_t c = 0; c < 128; ++c) {
      const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      // Each ASCII byte gets flags for being in the class and for being a word character.
      run.ascii[c] = static_cast<std::uint8_t>((prog.classes[run.cls].contains(c) ? Program::kInRun : 0) |
                                               (word ? Program::kWord : 0));
    }
    // The ranges are walked in order and stop at the first one that starts at 128 or above. Too
    // many ASCII ranges are marked kManyRanges instead of being listed.
    for (const Range& x : cls) {
      if (x.first >= 128) break;
      if (run.nranges == run.ranges.size()) {
        run.nranges = Program::kManyRanges;
        break;
      }
      run.ranges[run.nranges++] = {static_cast<std::uint8_t>(x.first),
                                   static_cast<std::uint8_t>(std::min<std::uint32_t>(x.second, 127))};
    }
    run.valid = true;
    prog.run = run;
  }

  // Every match begins at offset 0: the pattern opens with \A.
  static void find_anchored_start(Program& prog) {
    const auto& insts = prog.insts;
    std::uint32_t s = prog.start;
    while (insts[s].op == Op::Save) s = insts[s].b;
    prog.anchored_start =
        prog.npatterns == 1 && insts[s].op == Op::Look && static_cast<Look>(insts[s].look) == Look::Start;
  }

  // The literal bytes every match starts with, and which of them to search for first.
  static void find_literal_prefix(Program& prog) {
    const auto& insts = prog.insts;
    std::uint32_t s = prog.start;
    std::string pre;
    for (;;) {
      const Inst& x = insts[s];
      // Assertions and saves consume nothing, so literals after them still start every match. The
      // prefix is capped at 64 bytes.
      if (x.op == Op::Save || x.op == Op::Look) {
        s = x.b;
      } else if (x.op == Op::Char) {
        append_utf8(pre, x.a);
        s = x.b;
      } else {
        break;
      }
      if (pre.size() >= 64) break;
    }
    prog.prefix = pre;
    // Among the first 16 bytes, only a strictly lower byte_rank moves prefix_rare, so on a tie the
    // earlier byte stays.
    for (std::size_t i = 1; i < std::min<std::size_t>(pre.size(), 16); ++i) {
      if (text::byte_rank(static_cast<unsigned char>(pre[i])) <
          text::byte_rank(static_cast<unsigned char>(pre[prog.prefix_rare])))
        prog.prefix_rare = i;
    }
  }

  // The consuming states every match begins with, and whether they all test one class.
  static void find_leading_chain(Program& prog) {
    const auto& insts = prog.insts;
    std::uint32_t s = prog.start;
    while (prog.chain.size() < kMaxChain) {
      const Inst& x = insts[s];
      if (x.op == Op::Save || x.op == Op::Look) {
        s = x.b;
      } else if (x.op == Op::Char || x.op == Op::Class) {
        prog.chain.push_back(s);
        s = x.b;
      } else {
        break;
      }
    }
    // chain_run needs at least two leading states that all test the same class.
    prog.chain_run = prog.chain.size() >= 2;
    for (std::uint32_t c : prog.chain) {
      if (insts[c].op != Op::Class || insts[c].a != insts[prog.chain[0]].a) prog.chain_run = false;
    }
    if (prog.chain_run && prog.npatterns == 1) {
      // Save states only before the run, its states linked directly, and a loop on the last.
      std::uint32_t t = prog.start;
      while (insts[t].op == Op::Save) t = insts[t].b;
      bool ok = t == prog.chain[0];
      for (std::size_t k = 0; ok && k + 1 < prog.chain.size(); ++k) ok = insts[prog.chain[k]].b == prog.chain[k + 1];
      const std::uint32_t last = prog.chain.back();
      const Inst& loop = insts[insts[last].b];
      // run_prefix also needs the state after the last chain state to be a split that loops back
      // to it.
      prog.run_prefix = ok && loop.op == Op::Split && (loop.a == last || loop.b == last);
    }
  }

  // Where a match can start. Paths through a start-of-text assertion only start at offset 0,
  // paths through a start-of-line one only there or after a line break.
  static void find_first_bytes(Program& prog) {
    const auto& insts = prog.insts;
    std::vector<bool> seen(insts.size(), false);
    std::vector<std::uint32_t> stack{prog.start};
    std::vector<std::uint32_t> line_bodies;  // what follows each start-of-line assertion
    bool can_empty = false;
    // The walk ends early once a Match is reachable without consuming, because a match could then
    // start anywhere.
    while (!stack.empty() && !can_empty) {
      std::uint32_t s = stack.back();
      stack.pop_back();
      if (seen[s]) continue;
      seen[s] = true;
      const Inst& x = insts[s];
      switch (x.op) {
        case Op::Char: mark_lead_bytes(prog, x.a, x.a); break;
        case Op::Class:
          for (const Range& r : prog.classes[x.a].ranges) mark_lead_bytes(prog, r.first, r.second);
          break;
        case Op::Look: {
          auto l = static_cast<Look>(x.look);
          // Start assertions are not followed further. A start-of-line match can also begin after
          // '\n', and for CRLF after '\r'; those bytes are flagged kAfter, not kAt.
          if (l == Look::Start || l == Look::StartLF || l == Look::StartCRLF) {
            prog.at_text_start = true;
            if (l == Look::StartLF || l == Look::StartCRLF) {
              prog.first_bytes['\n'] |= Program::kAfter;
              line_bodies.push_back(x.b);
            }
            if (l == Look::StartCRLF) prog.first_bytes['\r'] |= Program::kAfter;
          } else {
            stack.push_back(x.b);
          }
          break;
        }
        case Op::Save: stack.push_back(x.b); break;
        case Op::Split:
          stack.push_back(x.b);
          stack.push_back(x.a);
          break;
        case Op::Match: can_empty = true; break;
        case Op::Fail: break;
      }
    }
    // When a match may consume nothing, any position is a candidate, so every first-byte fact is
    // cleared.
    prog.has_first_bytes = !can_empty;
    if (can_empty) {
      prog.first_bytes.fill(0);
      prog.at_text_start = false;
      return;
    }
    int count = 0, last = -1;
    for (int v = 0; v < 256; ++v) {
      if (prog.first_bytes[v]) {
        ++count;
        last = v;
      }
    }
    if (count == 1) prog.single_first_byte = last;
    find_first_ranges(prog, count);
    // The bytes a match that begins after a line break can begin with.
    if (!line_bodies.empty() && insts.size() <= 20000) {
      std::vector<std::uint32_t> seen_at(insts.size(), 0);
      std::uint32_t stamp = 0;
      std::array<std::uint64_t, 4> all{}, one;
      bool ok = true;
      for (std::uint32_t body : line_bodies) {
        // One body whose mask is unknown leaves line_body unset, since the union would no longer
        // cover every case.
        ok = ok && branch_mask(prog, body, one, seen_at, ++stamp);
        for (int k = 0; k < 4 && ok; ++k) all[k] |= one[k];
      }
      if (ok) {
        prog.line_body = all;
        prog.has_line_body = true;
      }
    }
  }

  // The marked first bytes as at most four ranges, when they are all kAt.
  static void find_first_ranges(Program& prog, int count) {
    // Contiguous marked bytes form ranges; for example 0..9 and a..z give two. Nothing is stored
    // for a single byte, any kAfter byte, or more than four ranges.
    std::array<std::array<std::uint8_t, 2>, 4> ranges{};
    std::size_t n = 0;
    bool ok = count > 1;
    for (int v = 0; v < 256 && ok; ++v) {
      if (prog.first_bytes[v] & Program::kAfter) ok = false;
      if (!prog.first_bytes[v] || (v > 0 && prog.first_bytes[v - 1])) continue;
      int w = v;
      while (w + 1 < 256 && prog.first_bytes[w + 1]) ++w;
      if (n == ranges.size()) ok = false;
      if (ok) ranges[n++] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(w)};
    }
    if (ok) {
      prog.first_range_count = static_cast<std::uint8_t>(n);
      prog.first_ranges = ranges;
    }
  }

  // The facts the matchers use to skip work. None of them changes a result.
  static void analyze(Program& prog) {
    // The order matters: find_second_bytes reads the prefix, anchor, run and first-byte results
    // set by the calls before it.
    find_anchored_start(prog);
    find_literal_prefix(prog);
    find_leading_chain(prog);
    split_filters(prog);
    find_run(prog);
    find_first_bytes(prog);
    if (prog.has_first_bytes) find_second_bytes(prog);
  }

  // The second bytes of the matches, per first byte. Every match begins at a byte marked kAt or
  // at offset 0 (no line-start assertion); the walk is the one of the first bytes, but it goes on
  // through a start-of-text assertion, so that the table also serves a start at offset 0. Any
  // doubt (a match after one character, a large or non-ASCII set) allows every byte.
  static void find_second_bytes(Program& prog) {
    const auto& insts = prog.insts;
    // Not needed where a literal prefix, the anchor or the run matcher decides already.
    if (insts.size() > 20000 || prog.prefix.size() >= 2 || prog.anchored_start || prog.run.valid) return;
    // Any start that must follow a line break rules out the table.
    for (int v = 0; v < 256; ++v)
      if (prog.first_bytes[v] & Program::kAfter) return;
    std::vector<std::array<std::uint64_t, 4>> table(256, std::array<std::uint64_t, 4>{});
    const std::array<std::uint64_t, 4> all{~0ull, ~0ull, ~0ull, ~0ull};
    const std::array<std::uint64_t, 4> continuation{0, 0, ~0ull, 0};  // 0x80..0xBF
    std::vector<std::uint32_t> seen_at(insts.size(), 0);
    std::uint32_t stamp = 0;
    std::vector<bool> seen(insts.size(), false);
    std::vector<std::uint32_t> stack{prog.start};
    auto add = [](std::array<std::uint64_t, 4>& to, const std::array<std::uint64_t, 4>& m) {
      for (int k = 0; k < 4; ++k) to[k] |= m[k];
    };
    // For an ASCII character, the second bytes are the first bytes of what follows the state, or
    // all bytes when those are unknown. A small non-ASCII range marks its own second bytes, and a
    // wide one allows any continuation byte.
    auto consume = [&](std::uint32_t s, std::uint32_t lo, std::uint32_t hi) {
      if (lo < 128) {
        std::array<std::uint64_t, 4> next;
        if (!branch_mask(prog, insts[s].b, next, seen_at, ++stamp)) next = all;
        for (std::uint32_t c = lo; c <= std::min<std::uint32_t>(hi, 127); ++c) add(table[c], next);
        if (hi < 128) return;
        lo = 128;
      }
      if (hi - lo < 256) {
        // Few characters (the case partners of a letter): their own second bytes.
        std::string u;
        for (std::uint32_t c = lo; c <= hi; ++c) {
          // Surrogate code points have no UTF-8 encoding, so they are skipped.
          if (c >= 0xD800 && c <= 0xDFFF) continue;
          u.clear();
          append_utf8(u, c);
          const auto b = static_cast<unsigned char>(u[1]);
          table[static_cast<unsigned char>(u[0])][b >> 6] |= 1ull << (b & 63);
        }
        return;
      }
      for_each_lead_byte(lo, hi, [&](unsigned v) { add(table[v], continuation); });
    };
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      if (seen[s]) continue;
      seen[s] = true;
      const Inst& x = insts[s];
      switch (x.op) {
        case Op::Char: consume(s, x.a, x.a); break;
        case Op::Class:
          for (const Range& r : prog.classes[x.a].ranges) consume(s, r.first, r.second);
          break;
        case Op::Look:
        case Op::Save: stack.push_back(x.b); break;
        case Op::Split:
          stack.push_back(x.b);
          stack.push_back(x.a);
          break;
        // A match that is reachable before consuming means any second byte is possible, so no
        // table is stored.
        case Op::Match: return;
        case Op::Fail: break;
      }
    }
    // Worth a table lookup per candidate only when it rules some pairs out.
    bool useful = false;
    for (int v = 0; v < 256 && !useful; ++v)
      if (prog.first_bytes[v] && table[v] != all && table[v] != continuation) useful = true;
    if (!useful) return;
    std::array<bool, 256> first{}, second{};
    for (int v = 0; v < 256; ++v) {
      if (!prog.first_bytes[v]) continue;
      // OR-ing with 0x20 folds ASCII upper case onto lower case ('A' 0x41 becomes 'a' 0x61), and
      // it can merge some other byte pairs as well.
      first[v | 0x20] = true;
      for (int w = 0; w < 256; ++w)
        if ((table[v][w >> 6] >> (w & 63)) & 1) second[w | 0x20] = true;
    }
    std::vector<std::uint8_t> fold_first, fold_second;
    for (int v = 0; v < 256; ++v) {
      if (first[v]) fold_first.push_back(static_cast<std::uint8_t>(v));
      if (second[v]) fold_second.push_back(static_cast<std::uint8_t>(v));
    }
    // The folded pair search is built only when both folded sets have at most kMaxFolded bytes.
    if (fold_first.size() <= kMaxFolded && fold_second.size() <= kMaxFolded) {
      prog.fold_pairs = PairSearch(fold_first, fold_second);
      prog.fold_first = std::move(fold_first);
      prog.fold_second = std::move(fold_second);
    }
    prog.second_bytes = std::move(table);
  }
  static constexpr std::size_t kMaxFolded = 16;
};

}  // namespace

namespace {

// The pattern read backwards: concatenations reversed, everything else kept (assertions are
// decided on the characters either side, in text order, whichever way the scan goes).
Hir reversed(const Hir& h) {
  // Children are reversed first, so concatenations are reversed at every depth.
  Hir r = h;
  for (Hir& sub : r.subs) sub = reversed(sub);
  if (r.kind == HirKind::Concat) std::reverse(r.subs.begin(), r.subs.end());
  return r;
}

// Whether every path from the start meets `\z` before it consumes anything or matches.
bool starts_with_text_end(const Program& prog) {
  // Run on the reversed program, where true means every forward match ends at the end of the text.
  std::vector<bool> seen(prog.insts.size(), false);
  std::vector<std::uint32_t> stack{prog.start};
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (seen[s]) continue;
    seen[s] = true;
    const Inst& x = prog.insts[s];
    if (x.op == Op::Save) {
      stack.push_back(x.b);
    } else if (x.op == Op::Split) {
      stack.push_back(x.a);
      stack.push_back(x.b);
    } else if (x.op == Op::Look && static_cast<Look>(x.look) == Look::End) {
      // A path blocked by the end-of-text assertion is finished without counting as a failure.
      continue;
    } else if (x.op != Op::Fail) {
      return false;
    }
  }
  return true;
}

// What the literal analysis knows of a sub-pattern.
struct Lits {
  bool exact = false;  // it matches exactly the bytes of `text` (assertions allowed)
  bool pure = false;   // exact, and without assertions
  std::string text;
  std::string req;               // bytes every match of it contains (empty: none known)
  std::vector<std::string> all;  // every such literal found, req among them
  std::uint64_t max = 0;
};

constexpr std::size_t kMaxLiteral = 256;

// Sums saturate at kUnboundedLen instead of wrapping; for example kUnboundedLen - 1 plus 5 gives
// kUnboundedLen.
std::uint64_t add_len(std::uint64_t a, std::uint64_t b) { return a > kUnboundedLen - b ? kUnboundedLen : a + b; }

// Products saturate in the same way; a zero factor gives 0.
std::uint64_t mul_len(std::uint64_t a, std::uint64_t n) {
  if (a == 0 || n == 0) return 0;
  return a > kUnboundedLen / n ? kUnboundedLen : a * n;
}

unsigned rarest_rank(const std::string& s) {
  // An empty string ranks 256.
  unsigned r = 256;
  for (char ch : s) r = std::min<unsigned>(r, text::byte_rank(static_cast<unsigned char>(ch)));
  return r;
}

// The better literal to search for: the longer one, or of two as long the one with the rarer byte.
void keep_better(std::string& best, const std::string& cand) {
  // An empty candidate never replaces a literal of the same length.
  if (cand.size() > best.size() ||
      (cand.size() == best.size() && !cand.empty() && rarest_rank(cand) < rarest_rank(best)))
    best = cand;
}

Lits literals(const Hir& h) {
  Lits r;
  switch (h.kind) {
    case HirKind::Empty: r.exact = r.pure = true; break;
    case HirKind::Look: r.exact = true; break;
    case HirKind::Literal:
      r.exact = r.pure = true;
      append_utf8(r.text, h.cp);
      r.max = r.text.size();
      break;
    case HirKind::Class:
      if (!h.cls.empty()) {
        // The last range holds the highest code point, whose encoding is the longest in the class.
        r.max = utf8_len(h.cls.back().second);
        if (h.cls.size() == 1 && h.cls[0].first == h.cls[0].second) {
          r.exact = r.pure = true;
          append_utf8(r.text, h.cls[0].first);
        }
      }
      break;
    case HirKind::Capture: r = literals(h.subs[0]); break;
    case HirKind::Repetition: {
      Lits x = literals(h.subs[0]);
      // An unbounded repeat of something with no length stays 0; anything else becomes unbounded.
      r.max = h.unbounded ? (x.max == 0 ? 0 : kUnboundedLen) : mul_len(x.max, h.max);
      if (h.min >= 1) {
        // A required literal is kept only when at least one copy must occur.
        r.req = x.exact ? x.text : x.req;
        r.all = x.all;
      }
      // Only a fixed count stays exact, and only within kMaxLiteral bytes; for example "ab"{3}
      // gives "ababab".
      if (x.exact && !h.unbounded && h.min == h.max && x.text.size() * h.min <= kMaxLiteral) {
        r.exact = true;
        r.pure = x.pure;
        for (std::uint32_t i = 0; i < h.min; ++i) r.text += x.text;
      }
      // x{0} matches only the empty string.
      if (!h.unbounded && h.max == 0) r.exact = r.pure = true;
      break;
    }
    case HirKind::Concat: {
      // Runs of exact items are contiguous bytes of every match.
      std::string run;
      r.exact = r.pure = true;
      for (const Hir& sub : h.subs) {
        Lits x = literals(sub);
        r.max = add_len(r.max, x.max);
        r.pure = r.pure && x.pure;
        if (x.exact) {
          // A run that would pass kMaxLiteral bytes is kept as a candidate and restarted, and the
          // whole is no longer exact.
          if (run.size() + x.text.size() > kMaxLiteral) {
            keep_better(r.req, run);
            run.clear();
            r.exact = false;
          }
          run += x.text;
        } else {
          // A non-exact item breaks the run; its own required literals compete with the run's.
          keep_better(r.req, run);
          if (!run.empty()) r.all.push_back(run);
          run.clear();
          keep_better(r.req, x.req);
          r.all.insert(r.all.end(), x.all.begin(), x.all.end());
          r.exact = false;
        }
      }
      keep_better(r.req, run);
      if (!run.empty()) r.all.push_back(run);
      if (r.exact) r.text = run;
      break;
    }
    case HirKind::Alternation:
      // Branches may differ, so only the maximum length survives and no literal is required.
      for (const Hir& sub : h.subs) r.max = std::max(r.max, literals(sub).max);
      break;
  }
  if (r.exact) keep_better(r.req, r.text);
  if (r.exact && !r.text.empty()) r.all.assign(1, r.text);
  // At most eight literals are kept.
  if (r.all.size() > 8) r.all.resize(8);
  r.pure = r.pure && r.exact;
  return r;
}

void find_required_literal(Program& prog, const Hir& h) {
  // A pattern with no minimum length never matches.
  if (!h.min_len) return;  // never matches: nothing to gain
  const Lits l = literals(h);
  prog.required = l.req;
  prog.max_len = l.max;
  prog.pure_literal = l.pure && !l.text.empty();
  // Up to three other literals of at most 16 bytes, without duplicates and excluding req, are
  // added to also_required.
  for (const std::string& lit : l.all) {
    if (lit != l.req && lit.size() <= 16 &&
        std::find(prog.also_required.begin(), prog.also_required.end(), lit) == prog.also_required.end() &&
        prog.also_required.size() < 3)
      prog.also_required.push_back(lit);
  }
}

// The bytes every match of a sub-pattern begins with, its ASCII letters that match in either
// case marked 0x20 in `fold`, and whether the sub-pattern matches exactly those bytes (then what
// follows it in a concatenation extends them).
struct Lead {
  std::string bytes, fold;
  bool exact = false;
};

constexpr std::size_t kMaxLead = 64;

// A class of one character, or of one ASCII letter in both cases.
bool lead_class(const Ranges& cls, Lead& out) {
  if (cls.size() == 1 && cls[0].first == cls[0].second) {
    append_utf8(out.bytes, cls[0].first);
    out.fold.resize(out.bytes.size(), '\0');
    return true;
  }
  if (cls.size() != 2 || cls[0].first != cls[0].second || cls[1].first != cls[1].second) return false;
  const std::uint32_t a = std::min(cls[0].first, cls[1].first), b = std::max(cls[0].first, cls[1].first);
  // Accepts only an uppercase ASCII letter with its lowercase partner, such as 'K' (0x4B) and 'k'
  // (0x6B). The lowercase byte is stored and flagged 0x20.
  if (a < 'A' || a > 'Z' || b != a + 0x20) return false;
  out.bytes.push_back(static_cast<char>(b));
  out.fold.push_back(0x20);
  return true;
}

void append_lead(Lead& to, const Lead& x) {
  to.bytes += x.bytes;
  to.fold += x.fold;
  // Anything past kMaxLead bytes is cut, and the lead is then no longer exact.
  if (to.bytes.size() > kMaxLead) {
    to.bytes.resize(kMaxLead);
    to.fold.resize(kMaxLead);
    to.exact = false;
  }
}

Lead lead(const Hir& h) {
  Lead r;
  switch (h.kind) {
    case HirKind::Empty:
    case HirKind::Look: r.exact = true; break;
    case HirKind::Literal:
      append_utf8(r.bytes, h.cp);
      r.fold.assign(r.bytes.size(), '\0');
      r.exact = true;
      break;
    case HirKind::Class: r.exact = lead_class(h.cls, r); break;
    case HirKind::Capture: r = lead(h.subs[0]); break;
    case HirKind::Repetition: {
      if (!h.unbounded && h.max == 0) {
        r.exact = true;
        break;
      }
      // An optional item guarantees no leading bytes, so the lead stays empty and not exact.
      if (h.min == 0) break;
      const Lead x = lead(h.subs[0]);
      r.exact = true;
      for (std::uint32_t i = 0; i < h.min && r.exact; ++i) {
        append_lead(r, x);
        r.exact = r.exact && x.exact;
      }
      // Only a fixed, bounded count leaves the repeat exact.
      r.exact = r.exact && !h.unbounded && h.min == h.max;
      break;
    }
    case HirKind::Concat:
      r.exact = true;
      for (const Hir& sub : h.subs) {
        const Lead x = lead(sub);
        append_lead(r, x);
        r.exact = r.exact && x.exact;
        if (!r.exact) break;
      }
      break;
    case HirKind::Alternation:
      // What all branches begin with.
      for (std::size_t i = 0; i < h.subs.size(); ++i) {
        const Lead x = lead(h.subs[i]);
        if (i == 0) {
          r = x;
          continue;
        }
        std::size_t k = 0;
        while (k < r.bytes.size() && k < x.bytes.size() && r.bytes[k] == x.bytes[k] && r.fold[k] == x.fold[k]) ++k;
        r.exact = r.exact && x.exact && k == r.bytes.size() && k == x.bytes.size();
        r.bytes.resize(k);
        r.fold.resize(k);
      }
      break;
  }
  return r;
}

// The byte sets of the first positions of what a branch matches, at most `want`: a class or
// literal adds a set per byte while its characters are ASCII; a character that may be longer
// adds the set of its first bytes and ends the known positions, and so does anything but a
// concatenation of such (assertions are skipped: they consume nothing).
using ByteSet = FingerprintSearch::ByteSet;

void add_byte(ByteSet& set, std::uint32_t b) { set[b >> 6] |= 1ull << (b & 63); }

// Returns false once the positions after those in `out` are unknown.
bool first_sets(const Hir& h, std::vector<ByteSet>& out, std::size_t want) {
  // A full output means later positions are not tracked.
  if (out.size() >= want) return false;
  switch (h.kind) {
    case HirKind::Empty:
    case HirKind::Look: return true;
    case HirKind::Capture: return first_sets(h.subs[0], out, want);
    case HirKind::Concat:
      for (const Hir& sub : h.subs)
        if (!first_sets(sub, out, want)) return false;
      return true;
    case HirKind::Literal: {
      std::string bytes;
      append_utf8(bytes, h.cp);
      for (const char c : bytes) {
        if (out.size() >= want) return false;
        out.emplace_back();
        add_byte(out.back(), static_cast<unsigned char>(c));
      }
      return true;
    }
    case HirKind::Class: {
      // An empty class adds no set and ends the known positions.
      if (h.cls.empty()) return false;
      ByteSet set{};
      bool wide = false;
      for (const Range& r : h.cls) {
        for (std::uint32_t c = r.first; c <= r.second && c < 0x80; ++c) add_byte(set, c);
        if (r.second >= 0x80) {
          wide = true;
          std::string lo, hi;
          append_utf8(lo, std::max<std::uint32_t>(r.first, 0x80));
          append_utf8(hi, r.second);
          for (unsigned b = static_cast<unsigned char>(lo[0]); b <= static_cast<unsigned char>(hi[0]); ++b)
            add_byte(set, b);
        }
      }
      out.push_back(set);
      // A class that reaches past ASCII adds its lead-byte set; the byte positions after it are
      // unknown.
      return !wide;
    }
    default: return false;
  }
}

// An alternation (under captures) of at most FingerprintSearch::kMaxPatterns branches, each
// with three known first bytes: every match begins with one branch's. Not where every first
// byte is rare in prose: the first-byte search skips as far, and faster.
void find_fingerprints(Program& prog, const Hir& hir) {
  // When every first byte ranks below 'q', fingerprints are skipped.
  if (prog.has_first_bytes) {
    bool common = false;
    for (unsigned b = 0; b < 256; ++b)
      common =
          common || (prog.first_bytes[b] && text::byte_rank(static_cast<unsigned char>(b)) >= text::byte_rank('q'));
    if (!common) return;
  }
  const Hir* h = &hir;
  while (h->kind == HirKind::Capture) h = &h->subs[0];
  if (h->kind != HirKind::Alternation || h->subs.size() > FingerprintSearch::kMaxPatterns || !FingerprintSearch::fast())
    return;
  std::vector<FingerprintSearch::Pattern> pats;
  for (const Hir& branch : h->subs) {
    std::vector<ByteSet> sets;
    first_sets(branch, sets, FingerprintSearch::kWidth);
    // A branch without three known positions cancels fingerprints for the whole pattern.
    if (sets.size() < FingerprintSearch::kWidth) return;
    pats.push_back({sets[0], sets[1], sets[2]});
  }
  prog.fingerprints = FingerprintSearch(std::move(pats));
}

}  // namespace

// The operands of each state (program.hpp): states, classes and slots that exist.
[[maybe_unused]] static bool operands_valid(const Program& prog) {
  // Each operand must be within range: target states below the state count, classes that exist,
  // slots below nslots and pattern indices below npatterns.
  const std::size_t n = prog.insts.size();
  if (prog.start >= n) return false;
  for (const Inst& x : prog.insts) {
    bool ok = false;
    switch (x.op) {
      case Op::Char: ok = x.b < n && x.a <= 0x10FFFF; break;
      case Op::Class: ok = x.b < n && x.a < prog.classes.size(); break;
      case Op::Look: ok = x.b < n; break;
      case Op::Split: ok = x.a < n && x.b < n; break;
      case Op::Save: ok = x.b < n && x.a < prog.nslots; break;
      case Op::Match: ok = x.a < prog.npatterns; break;
      case Op::Fail: ok = true; break;
    }
    if (!ok) return false;
  }
  return true;
}

Program compile_program(const std::vector<const Translated*>& patterns) {
  Compiler c;
  Program prog = c.run(patterns);
  // The operand check runs only when assert is active.
  assert(operands_valid(prog));
  prog.dfa = std::make_shared<DfaSlots>();
  if (patterns.size() == 1) {
    // Single pattern only: the reversed program has no captures, so it only tracks match bounds.
    const Translated back{reversed(patterns[0]->hir), 0};
    Compiler rc;
    auto rev = std::make_shared<Program>(rc.run({&back}));
    rev->dfa = std::make_shared<DfaSlots>();
    // end_anchored is true when every forward match must end at \z.
    prog.end_anchored = starts_with_text_end(*rev);
    prog.reverse = std::move(rev);
    find_required_literal(prog, patterns[0]->hir);
    find_fingerprints(prog, patterns[0]->hir);
    prog.sequence = find_sequence(prog);
  }
  // The prefix gives the first lead literal; lead() replaces it when its bytes are at least as
  // long.
  if (prog.prefix.size() >= 2) prog.lead = LiteralSearch(prog.prefix);
  if (patterns.size() == 1) {
    Lead l = lead(patterns[0]->hir);
    if (l.bytes.size() >= 2 && l.bytes.size() >= prog.prefix.size())
      prog.lead = LiteralSearch(std::move(l.bytes), std::move(l.fold));
  }
  prog.required_search = LiteralSearch(prog.required);
  for (const std::string& lit : prog.also_required) prog.also_search.emplace_back(lit);
  // One plan for leftmost search and one for earliest search, both with the engine chosen
  // automatically.
  prog.plans = {search_plan(prog, Engine::Auto, Mode::Leftmost), search_plan(prog, Engine::Auto, Mode::Earliest)};
  return prog;
}

}  // namespace lk::regex::detail
