/*
 * Renders a compiled Program as readable text, one fact per line: the counts and start
 * instruction, each class's ranges, each instruction with its operands and targets, then whichever
 * search hints the program carries. Small helpers turn code points, bytes and 256-bit byte masks
 * into short tokens that dump() strings together; the program is only read.
 */
#include <cstdio>

#include "regex/program.hpp"

namespace lk::regex::detail {

namespace {

// Names of the assertion kinds, indexed directly by an instruction's look field in dump(), so
// their order has to follow that field's values.
constexpr const char* kLookNames[] = {
    "start",
    "end",
    "start-lf",
    "end-lf",
    "start-crlf",
    "end-crlf",
    "word-ascii",
    "not-word-ascii",
    "word",
    "not-word",
    "word-start-ascii",
    "word-end-ascii",
    "word-start",
    "word-end",
    "word-start-half-ascii",
    "word-end-half-ascii",
    "word-start-half",
    "word-end-half",
};

// Code points from '!' to '~' print as themselves except the quote and the backslash; all others,
// the space included, as U+ and at least four hex digits, e.g. 0x20 gives U+0020 and 0x1F600 gives
// U+1F600.
std::string cp_text(std::uint32_t c) {
  if (c >= 0x21 && c < 0x7F && c != '\'' && c != '\\') return std::string(1, static_cast<char>(c));
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", c);
  return buf;
}

std::string ranges_text(const Ranges& rs) {
  std::string out = "[";
  for (const Range& r : rs) {
    // A space goes before every range but the first, told apart because only "[" has been written
    // so far; a range of one code point prints alone, giving e.g. "[a-z _]".
    if (out.size() > 1) out += " ";
    out += cp_text(r.first);
    if (r.second != r.first) out += "-" + cp_text(r.second);
  }
  return out + "]";
}

// Unlike cp_text, the quote and the backslash print as themselves; other bytes outside '!' to '~'
// print as x and two hex digits, e.g. a line feed as x0A.
std::string byte_text(int v) {
  if (v >= 0x21 && v < 0x7F) return std::string(1, static_cast<char>(v));
  char buf[8];
  std::snprintf(buf, sizeof buf, "x%02X", v);
  return buf;
}

// Byte v is bit v & 63 of word v >> 6, so 'A' (0x41) is bit 1 of word 1. A full mask prints as
// "*"; otherwise the set bytes run together with no separator, and an empty mask gives nothing.
std::string mask_text(const std::array<std::uint64_t, 4>& mask) {
  if ((mask[0] & mask[1] & mask[2] & mask[3]) == ~std::uint64_t{0}) return "*";
  std::string out;
  for (int v = 0; v < 256; ++v)
    if ((mask[static_cast<std::size_t>(v) >> 6] >> (v & 63)) & 1) out += byte_text(v);
  return out;
}

// The bytes a split branch may start with, or "*" when it is not filtered.
std::string filter_text(const Program& prog, std::uint32_t filter) {
  if (filter == Program::kNoFilter) return "*";
  return mask_text(prog.split_masks[filter]);
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += " " + byte_text(b);
  return out;
}

}  // namespace

std::string dump(const Program& prog) {
  std::string out = "patterns " + std::to_string(prog.npatterns) + ", slots " + std::to_string(prog.nslots) +
                    ", start " + std::to_string(prog.start) + "\n";
  for (std::size_t i = 0; i < prog.classes.size(); ++i)
    out += "class " + std::to_string(i) + " " + ranges_text(prog.classes[i].ranges) + "\n";
  for (std::size_t i = 0; i < prog.insts.size(); ++i) {
    const Inst& x = prog.insts[i];
    out += std::to_string(i) + ": ";
    // Built for every instruction but used only by those whose single successor is in b; split,
    // match and fail print their own operands.
    const std::string next = " -> " + std::to_string(x.b);
    switch (x.op) {
      case Op::Char: out += "char " + cp_text(x.a) + next; break;
      case Op::Class: out += "class " + std::to_string(x.a) + next; break;
      case Op::Look: out += std::string("look ") + kLookNames[x.look] + next; break;
      case Op::Split:
        // Both successors are shown, each with the byte filter stored for that side under this
        // instruction's index in filter_a or filter_b.
        out += "split " + std::to_string(x.a) + " [" + filter_text(prog, prog.filter_a[i]) + "], " +
               std::to_string(x.b) + " [" + filter_text(prog, prog.filter_b[i]) + "]";
        break;
      case Op::Save: out += "save " + std::to_string(x.a) + next; break;
      case Op::Match: out += "match " + std::to_string(x.a); break;
      case Op::Fail: out += "fail"; break;
    }
    out += "\n";
  }
  if (prog.anchored_start) out += "anchored at the start\n";
  if (!prog.prefix.empty())
    out += "prefix \"" + prog.prefix + "\", rare byte " + std::to_string(prog.prefix_rare) + "\n";
  // The lead line appears only when it says more than the prefix line, i.e. its bytes differ from
  // the prefix.
  if (!prog.lead.empty() && prog.lead.bytes() != prog.prefix) {
    // Letters that match in either case shown as '^' under the bytes.
    std::string marks;
    for (char f : prog.lead.fold()) marks += f ? '^' : '.';
    out += "lead \"" + prog.lead.bytes() + "\" " + marks + "\n";
  }
  if (!prog.chain.empty()) {
    out += prog.chain_run ? "chain (one class)" : "chain";
    for (std::uint32_t s : prog.chain) out += " " + std::to_string(s);
    out += "\n";
  }
  if (prog.has_first_bytes) {
    out += "first bytes";
    if (prog.at_text_start) out += " (and the text start)";
    for (int v = 0; v < 256; ++v) {
      if (!prog.first_bytes[v]) continue;
      out += " " + byte_text(v);
      if (prog.first_bytes[v] & Program::kAfter) out += "(after)";
    }
    out += "\n";
  }
  if (prog.has_line_body) out += "after a line break [" + mask_text(prog.line_body) + "]\n";
  if (!prog.second_bytes.empty()) {
    out += "second bytes";
    // One entry per byte set in first_bytes, each with the mask of bytes that may follow it.
    for (int v = 0; v < 256; ++v)
      if (prog.first_bytes[v])
        out += " " + byte_text(v) + "[" + mask_text(prog.second_bytes[static_cast<std::size_t>(v)]) + "]";
    out += "\n";
    if (!prog.fold_first.empty())
      out += "folded" + bytes_text(prog.fold_first) + " then" + bytes_text(prog.fold_second) + "\n";
  }
  if (prog.run_prefix) out += "no start inside a run of the chain's class\n";
  if (prog.run.valid) {
    out += std::string("run of class ") + std::to_string(prog.run.cls) + (prog.run.before ? ", boundary before" : "") +
           (prog.run.after ? ", boundary after" : "") + (prog.run.ascii_boundary ? " (ASCII)" : "") + "\n";
  }
  if (!prog.sequence.empty()) {
    // One token per item: slot, assertion, then c (a code point) or k (a class) with its count.
    out += "sequence";
    for (const Program::SeqItem& it : prog.sequence) {
      if (it.kind == Program::SeqItem::Save) {
        out += " save " + std::to_string(it.arg);
      } else if (it.kind == Program::SeqItem::Look) {
        out += " look";
      } else {
        out += std::string(it.is_char ? " c" : " k") + std::to_string(it.arg);
        if (it.kind == Program::SeqItem::Opt) out += "?";
        if (it.kind == Program::SeqItem::Star) out += "*";
        // A second "?" marks a non-greedy repeat, so "k3*?" is a lazy star over class 3; single
        // items never get one.
        if (it.kind != Program::SeqItem::One && !it.greedy) out += "?";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace lk::regex::detail
