// The start prefilters: where in the text a match could begin, found without running a matcher
// (the leading literal, branch fingerprints, first-byte tables and ranges, the second-byte
// table and the chain of states every match begins with).
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.hpp"
#include "regex/byteranges.hpp"
#include "regex/matchers.hpp"

namespace lk::regex::detail {
namespace {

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
  // A lone first byte that is rare in prose (a lead byte beyond ASCII, `[\u202a-\u202e]`) goes to
  // memchr, which skips far faster than the pair search; the second-byte table then checks each
  // hit (next_candidate).
  if (!prog.fold_first.empty() && (prog.single_first_byte < 0 || text::byte_rank(static_cast<unsigned char>(
                                                                     prog.single_first_byte)) >= text::byte_rank('q')))
    return folded_candidate(prog, h, at);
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
      // A hit whose next byte cannot follow it is passed over here, not in a round trip through
      // next_candidate (the line breaks of a bullet list for `(?:^|\n)\s*\d+[.):]`). The table
      // speaks of the match's own second byte, so it holds whatever the search's end.
      if ((mark & Program::kAt) && i >= at &&
          (prog.second_bytes.empty() || i + 1 >= h.len ||
           ((prog.second_bytes[h.p[i]][h.p[i + 1] >> 6] >> (h.p[i + 1] & 63)) & 1)))
        return i;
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

}  // namespace

std::size_t next_candidate(const Program& prog, const Hay& h, std::size_t at, std::size_t end, std::uint64_t& steps,
                           bool use_chain, bool fingerprints) {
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
    if (!use_chain && !prog.chain.empty() && prog.single_first_byte >= 0xC0 && i < end) {
      // A lone lead byte beyond ASCII says little about its character (E2 begins most
      // typographic punctuation): the first state must accept it, or the DFA would restart there.
      std::uint32_t cp;
      const std::size_t len = h.decode(i, cp);
      ++steps;
      const Inst& x = prog.insts[prog.chain[0]];
      if (x.op == Op::Char ? cp != x.a : !prog.classes[x.a].contains(cp)) {
        at = i + len;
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

std::size_t next_start_candidate(const Program& prog, const unsigned char* p, std::size_t len, std::size_t at,
                                 std::size_t end, std::uint64_t& steps, bool fingerprints) {
  const Hay h{p, len};
  const std::size_t i = next_candidate(prog, h, at, end, steps, false, fingerprints);
  return i == kNoPos ? kNoStart : i;
}

}  // namespace lk::regex::detail
