/*
 * Finds candidate match starts in byte text for the regex matchers. LiteralSearch locates an exact
 * byte string, with optional per-byte ASCII case folding. PairSearch locates positions whose byte
 * and the next one fall in two small byte sets. FingerprintSearch locates positions whose leading
 * bytes fit one of a few per-offset byte-set patterns. Each has a portable scalar loop plus SSE2
 * loops and, when the processor reports AVX2 at runtime, 32-byte loops; the vector loops advance a
 * by-reference start so the next loop resumes at the first untested start.
 */
#include "regex/literal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// 32 bytes at a time where the processor has AVX2 (checked when first needed).
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define LK_LITERAL_AVX2 1
#include <immintrin.h>
#endif

#include <cstring>
#include <utility>

#include "common/text.hpp"

namespace lk::regex::detail {
namespace {

// Folding works by OR-ing 0x20, which maps 'A'..'Z' onto 'a'..'z' but would also map non-letters
// such as '@' onto '`', so only letters get a fold mask.
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// memcpy gives an unaligned 8-byte read without the alignment and aliasing trouble of a pointer
// cast; matches_at uses it to compare eight bytes per step.
std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#if defined(LK_LITERAL_AVX2)
// The function-local static runs the CPU query once, with thread-safe initialization by the
// language rules.
bool have_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// The loop of LiteralSearch::find over starts s..s+63 at a time while all are at most `last`:
// the first match, or npos with s at the first start not yet tested.
template <bool kFold>
__attribute__((target("avx2"))) std::size_t find_avx2(const LiteralSearch& lit, const unsigned char* p, std::size_t& s,
                                                      std::size_t last, std::size_t i1, std::size_t i2,
                                                      std::uint64_t& steps) {
  // A text byte ORed with its mask equals the stored, already lowercased byte exactly when that
  // position agrees with the literal.
  const __m256i v1 = _mm256_set1_epi8(static_cast<char>(lit.bytes()[i1])), m1 = _mm256_set1_epi8(lit.fold()[i1]);
  const __m256i v2 = _mm256_set1_epi8(static_cast<char>(lit.bytes()[i2])), m2 = _mm256_set1_epi8(lit.fold()[i2]);
  std::uint64_t n_steps = 0;
  std::size_t found = LiteralSearch::npos;
  // Each round tests 64 starts. Because s + 63 <= last and i1, i2 < n, the highest byte read is at
  // most last + n - 1 = end - 1.
  for (; s + 63 <= last && found == LiteralSearch::npos; s += 64) {
    // Four loads count as four steps, plus one step for each candidate verified below.
    n_steps += 4;
    const unsigned char* q = p + s;
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i1));
    __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i2));
    __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 + i1));
    __m256i c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 + i2));
    if constexpr (kFold) {
      a1 = _mm256_or_si256(a1, m1);
      a2 = _mm256_or_si256(a2, m2);
      c1 = _mm256_or_si256(c1, m1);
      c2 = _mm256_or_si256(c2, m2);
    }
    const __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(a1, v1), _mm256_cmpeq_epi8(a2, v2));
    const __m256i hi = _mm256_and_si256(_mm256_cmpeq_epi8(c1, v1), _mm256_cmpeq_epi8(c2, v2));
    const __m256i any = _mm256_or_si256(lo, hi);
    if (_mm256_testz_si256(any, any)) continue;
    // Bit k set means start s + k passed both byte tests. The low 32 bits come from the first half
    // and the high 32 from the second: a lone hit at start s + 40 sets bit 40, and ctz yields j =
    // s + 40.
    std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
                         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32);
    // Candidates are verified lowest first, so the first confirmed one is the leftmost match; mask
    // &= mask - 1 clears the lowest set bit.
    for (; mask; mask &= mask - 1) {
      const std::size_t j = s + static_cast<std::size_t>(__builtin_ctzll(mask));
      ++n_steps;
      if (lit.matches_at(p + j)) {
        found = j;
        break;
      }
    }
  }
  steps += n_steps;
  return found;
}
#endif

#if defined(LK_LITERAL_AVX2)
// 0xFF in every byte of x in the set (AVX2).
__attribute__((target("avx2"))) inline __m256i set_match_avx2(const PairSearch::Set& set, __m256i x) {
  // For a run, x - lo wraps below lo to large values, so min(d, width) == d holds exactly for lo
  // <= x <= lo + width. Run 'a'..'c' has width 2: 'b' gives d = 1, a match, while '`' gives d =
  // 0xFF, no match. Rows are 16 bytes, broadcast to both lanes.
  __m256i m = _mm256_setzero_si256();
  const auto* lo = reinterpret_cast<const __m128i*>(set.lo);
  const auto* width = reinterpret_cast<const __m128i*>(set.width);
  if (set.runs) {
    for (std::size_t k = 0; k < set.n; ++k) {
      const __m256i d = _mm256_sub_epi8(x, _mm256_broadcastsi128_si256(_mm_load_si128(lo + k)));
      m = _mm256_or_si256(
          m, _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_broadcastsi128_si256(_mm_load_si128(width + k))), d));
    }
  } else {
    for (std::size_t k = 0; k < set.n; ++k)
      m = _mm256_or_si256(m, _mm256_cmpeq_epi8(x, _mm256_broadcastsi128_si256(_mm_load_si128(lo + k))));
  }
  return m;
}

// Two entries of a set of at most two, held in registers (a set of one repeats it).
template <bool kRuns>
struct SmallSetAvx2 {
  __m256i lo0, lo1, w0, w1;
  __attribute__((target("avx2"))) explicit SmallSetAvx2(const PairSearch::Set& set) {
    // A set of one repeats entry 0 in the second register, which leaves the OR of both tests
    // unchanged.
    const std::size_t k1 = set.n > 1 ? 1 : 0;
    lo0 = _mm256_set1_epi8(static_cast<char>(set.lo[0][0]));
    lo1 = _mm256_set1_epi8(static_cast<char>(set.lo[k1][0]));
    w0 = _mm256_set1_epi8(static_cast<char>(set.width[0][0]));
    w1 = _mm256_set1_epi8(static_cast<char>(set.width[k1][0]));
  }
  __attribute__((target("avx2"))) __m256i match(__m256i x) const {
    if constexpr (kRuns) {
      const __m256i d0 = _mm256_sub_epi8(x, lo0), d1 = _mm256_sub_epi8(x, lo1);
      return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(d0, w0), d0),
                             _mm256_cmpeq_epi8(_mm256_min_epu8(d1, w1), d1));
    } else {
      return _mm256_or_si256(_mm256_cmpeq_epi8(x, lo0), _mm256_cmpeq_epi8(x, lo1));
    }
  }
};

// pair_find_avx2 for sets of at most two entries each: every vector in a register.
template <bool kRunsA, bool kRunsB>
__attribute__((target("avx2"))) std::size_t pair_find_small_avx2(const PairSearch::Set& a, const PairSearch::Set& b,
                                                                 const unsigned char* p, std::size_t& i,
                                                                 std::size_t len, PairSearch::Accept accept,
                                                                 const void* ctx) {
  const SmallSetAvx2<kRunsA> sa(a);
  const SmallSetAvx2<kRunsB> sb(b);
  // Text bytes are ORed with 0x20 before testing, so a set value 0x61 matches both 0x61 and 0x41.
  const __m256i lower = _mm256_set1_epi8(0x20);
  // The condition len - i > 32 keeps the 32-byte load at p + i + 1 inside the text, since it ends
  // at i + 32 < len.
  for (; len - i > 32; i += 32) {
    const __m256i x0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), lower);
    const __m256i x1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)), lower);
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(sa.match(x0), sb.match(x1))));
    for (; mask; mask &= mask - 1) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
      // A caller's accept callback, given ctx, can reject a hit; scanning then moves on to the
      // next bit.
      if (!accept || accept(ctx, j)) return j;
    }
  }
  return PairSearch::npos;
}

// PairSearch::find over starts i..i+31 while i + 32 < len: the first hit, or npos with i at the
// first start not yet tested.
__attribute__((target("avx2"))) std::size_t pair_find_avx2(const PairSearch::Set& a, const PairSearch::Set& b,
                                                           const unsigned char* p, std::size_t& i, std::size_t len,
                                                           PairSearch::Accept accept, const void* ctx) {
  // Dispatches to the four register-resident instantiations by the two runs flags, so the inner
  // loop has no per-entry loop or branch.
  if (a.n <= 2 && b.n <= 2) {
    if (a.runs) {
      return b.runs ? pair_find_small_avx2<true, true>(a, b, p, i, len, accept, ctx)
                    : pair_find_small_avx2<true, false>(a, b, p, i, len, accept, ctx);
    }
    return b.runs ? pair_find_small_avx2<false, true>(a, b, p, i, len, accept, ctx)
                  : pair_find_small_avx2<false, false>(a, b, p, i, len, accept, ctx);
  }
  const __m256i lower = _mm256_set1_epi8(0x20);
  for (; len - i > 32; i += 32) {
    const __m256i x0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), lower);
    const __m256i x1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)), lower);
    auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(set_match_avx2(a, x0), set_match_avx2(b, x1))));
    for (; mask; mask &= mask - 1) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (!accept || accept(ctx, j)) return j;
    }
  }
  return PairSearch::npos;
}
#endif

#if defined(__SSE2__)
// 0xFF in every byte of x in the set.
inline __m128i set_match(const PairSearch::Set& set, __m128i x) {
  // Uses the same wrap-around range test as the AVX2 form, with SSE2's unsigned byte minimum.
  __m128i m = _mm_setzero_si128();
  const auto load = [](const std::uint8_t* v) { return _mm_load_si128(reinterpret_cast<const __m128i*>(v)); };
  if (set.runs) {
    for (std::size_t k = 0; k < set.n; ++k) {
      const __m128i d = _mm_sub_epi8(x, load(set.lo[k]));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(d, load(set.width[k])), d));
    }
  } else {
    for (std::size_t k = 0; k < set.n; ++k) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, load(set.lo[k])));
  }
  return m;
}
#endif

}  // namespace

// A byte is folded only when fold[k] is nonzero and bytes_[k] is an ASCII letter; a fold string
// shorter than bytes leaves the tail exact. folded_ lets matches_at use plain memcmp when nothing
// is folded.
LiteralSearch::LiteralSearch(std::string bytes, std::string fold) : bytes_(std::move(bytes)) {
  const std::size_t n = bytes_.size();
  fold_.assign(n, '\0');
  for (std::size_t k = 0; k < n && k < fold.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes_[k]);
    if (fold[k] && ascii_letter(c)) {
      bytes_[k] = static_cast<char>(c | 0x20);
      fold_[k] = 0x20;
      folded_ = true;
    }
  }
  // The two least common bytes, of different values where the literal has two.
  if (n >= 2) {
    const auto rank = [&](std::size_t k) { return text::byte_rank(static_cast<unsigned char>(bytes_[k])); };
    // Offsets are ranked with text::byte_rank, and a lower rank wins. A new best demotes the old
    // best to second only when their bytes differ.
    std::size_t best = 0, second = 1;
    if (rank(second) < rank(best)) std::swap(best, second);
    for (std::size_t k = 2; k < n; ++k) {
      if (rank(k) < rank(best)) {
        if (bytes_[k] != bytes_[best]) second = best;
        best = k;
      } else if (rank(k) < rank(second) && bytes_[k] != bytes_[best]) {
        second = k;
      }
    }
    i1_ = best;
    i2_ = second;
  }
  // Neither a letter nor one of the bytes common in prose: memchr skips far between its hits. A
  // lone byte goes to memchr whatever it is: every hit is a match, and nothing scans one faster.
  rare_ = n > 0 && !fold_[i1_] &&
          (n == 1 || text::byte_rank(static_cast<unsigned char>(bytes_[i1_])) < text::byte_rank('q'));
}

// Requires n readable bytes at p. fold_ has the same length as bytes_, so the 8-byte loads of
// fold_ stay in bounds.
bool LiteralSearch::matches_at(const unsigned char* p) const {
  const std::size_t n = bytes_.size();
  if (!folded_) return std::memcmp(p, bytes_.data(), n) == 0;
  std::size_t k = 0;
  for (; n - k >= 8; k += 8)
    if ((load64(p + k) | load64(fold_.data() + k)) != load64(bytes_.data() + k)) return false;
  for (; k < n; ++k)
    if ((p[k] | static_cast<unsigned char>(fold_[k])) != static_cast<unsigned char>(bytes_[k])) return false;
  return true;
}

std::size_t LiteralSearch::find(const unsigned char* p, std::size_t at, std::size_t end, std::uint64_t& steps) const {
  const std::size_t n = bytes_.size();
  // Also rejects an inverted range. An empty literal matches at `at` at once.
  if (end < at || end - at < n) return npos;
  if (n == 0) return at;
  const std::size_t last = end - n;  // the last start with room for the literal
  const auto b1 = static_cast<unsigned char>(bytes_[i1_]), f1 = static_cast<unsigned char>(fold_[i1_]);
  const auto b2 = static_cast<unsigned char>(bytes_[i2_]), f2 = static_cast<unsigned char>(fold_[i2_]);
  std::size_t s = at;
#if defined(__SSE2__)
  const bool by_memchr = f1 == 0 && rare_;
#else
  // Without SSE2 only the scalar loop would remain, so any unfolded rarest byte goes to memchr.
  const bool by_memchr = f1 == 0;
#endif
  if (by_memchr) {
    // The C library's memchr for the least common byte while its hits are rare; where they come
    // more often than once in 256 bytes, the pair search below takes over.
    [[maybe_unused]] std::size_t misses = 0;
    while (s <= last) {
      // The scan starts at start s's i1_ byte and covers one byte per remaining start, so a hit
      // maps back to a start j in [s, last].
      const void* f = std::memchr(p + s + i1_, b1, last - s + 1);
      if (!f) {
        // Charges one step per 16 bytes skipped, in line with the counting of the vector blocks.
        steps += (last - s) / 16 + 1;
        return npos;
      }
      const std::size_t j = static_cast<std::size_t>(static_cast<const unsigned char*>(f) - p) - i1_;
      steps += (j - s) / 16 + 1;
      // The cheap test of the second chosen byte runs before the full compare.
      if ((p[j + i2_] | f2) == b2 && matches_at(p + j)) return j;
      s = j + 1;
#if defined(__SSE2__)
      // Misses may not exceed 4 plus one per 256 bytes advanced. After 1024 bytes the limit is 8,
      // so a ninth miss leaves memchr and the vector loops continue from s.
      if (++misses > 4 + (s - at) / 256) break;
#endif
    }
    if (s > last) return npos;
  }
#if defined(__SSE2__)
  {
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1)), m1 = _mm_set1_epi8(static_cast<char>(f1));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2)), m2 = _mm_set1_epi8(static_cast<char>(f2));
    // A byte mask of the starts s..s+15 whose two tested bytes agree.
    const auto block = [&](std::size_t s) {
      const __m128i x1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + i1_)), m1);
      const __m128i x2 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + i2_)), m2);
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x1, v1), _mm_cmpeq_epi8(x2, v2))));
    };
#if defined(LK_LITERAL_AVX2)
    // AVX2 needs at least 64 starts left. On a miss it leaves s at the first untested start for
    // the 16-byte loop.
    if (s + 63 <= last && have_avx2()) {
      const std::size_t j = (f1 | f2) ? find_avx2<true>(*this, p, s, last, i1_, i2_, steps)
                                      : find_avx2<false>(*this, p, s, last, i1_, i2_, steps);
      if (j != npos) return j;
    }
#endif
    // Counted in a local: a store through `steps` could alias the text for the compiler.
    std::uint64_t n_steps = 0;
    std::size_t found = npos;
    // Starts s..s+31, then s..s+15, at a time, all of them at most `last`.
    while (s + 15 <= last) {
      std::uint64_t mask;
      std::size_t width = 16;
      if (s + 31 <= last) {
        // Two 16-start masks are joined so that ctzll gives the offset from s directly.
        mask = block(s) | (static_cast<std::uint64_t>(block(s + 16)) << 16);
        width = 32;
      } else {
        mask = block(s);
      }
      n_steps += width / 16;
      for (; mask; mask &= mask - 1) {
        const std::size_t j = s + static_cast<std::size_t>(__builtin_ctzll(mask));
        ++n_steps;
        if (matches_at(p + j)) {
          found = j;
          break;
        }
      }
      if (found != npos) break;
      s += width;
    }
    steps += n_steps;
    if (found != npos) return found;
  }
#endif
  // Scalar tail for starts the vectors left, or all starts without SSE2: one step per 16 starts
  // and one per candidate.
  if (s <= last) steps += (last - s) / 16 + 1;
  for (; s <= last; ++s) {
    if ((p[s + i1_] | f1) == b1 && (p[s + i2_] | f2) == b2) {
      ++steps;
      if (matches_at(p + s)) return s;
    }
  }
  return npos;
}

// A run is a maximal stretch of values each one above the previous, in the order given. Runs are
// used when runs * 4 < values * 2: 'a'..'f' is one run, 4 < 12, so runs; {a, c, e} gives 12 < 6,
// so single values.
PairSearch::PairSearch(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
  const auto make = [](const std::vector<std::uint8_t>& values, Set& set) {
    std::size_t runs = 0;
    for (std::size_t k = 0; k < values.size(); ++k) runs += k == 0 || values[k] != values[k - 1] + 1;
    // A value costs a compare and an OR, a run a subtraction, a minimum, a compare and an OR.
    set.runs = runs * 4 < values.size() * 2;
    for (std::size_t k = 0; k < values.size() && set.n < 16; ++k) {
      if (!set.runs) {
        std::memset(set.lo[set.n++], values[k], 16);
      } else if (k == 0 || values[k] != values[k - 1] + 1) {
        std::size_t e = k;
        while (e + 1 < values.size() && values[e + 1] == values[e] + 1) ++e;
        std::memset(set.lo[set.n], values[k], 16);
        // The width is last minus first of the run, which is what the b - lo <= width test
        // expects.
        std::memset(set.width[set.n++], values[e] - values[k], 16);
      }
    }
  };
  // Empty sides or more than 16 values skip building, so the 16-entry cap in make never drops a
  // value.
  if (first.empty() || second.empty() || first.size() > 16 || second.size() > 16) return;
  make(first, first_);
  make(second, second_);
}

// The scalar form of the same tests; the unsigned char cast reproduces the vector wrap-around.
bool PairSearch::Set::contains(unsigned char b) const {
  for (std::size_t k = 0; k < n; ++k)
    if (runs ? static_cast<unsigned char>(b - lo[k][0]) <= width[k][0] : b == lo[k][0]) return true;
  return false;
}

std::size_t PairSearch::find(const unsigned char* p, std::size_t at, std::size_t len, Accept accept,
                             const void* ctx) const {
  std::size_t i = at;
  // A start needs a following byte, so the scalar loop stops at i + 1 < len and the last byte is
  // never a start.
  if (i >= len) return npos;
#if defined(LK_LITERAL_AVX2)
  if (len - i > 32 && have_avx2()) {
    const std::size_t j = pair_find_avx2(first_, second_, p, i, len, accept, ctx);
    if (j != npos) return j;
  }
#endif
#if defined(__SSE2__)
  const __m128i lower = _mm_set1_epi8(0x20);
  for (; len - i > 16; i += 16) {
    const __m128i x0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lower);
    const __m128i x1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), lower);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(set_match(first_, x0), set_match(second_, x1))));
    for (; mask; mask &= mask - 1) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (!accept || accept(ctx, j)) return j;
    }
  }
#endif
  // Also ORs 0x20, so scalar and vector results agree.
  for (; i + 1 < len; ++i)
    if (first_.contains(p[i] | 0x20) && second_.contains(p[i + 1] | 0x20) && (!accept || accept(ctx, i))) return i;
  return npos;
}

namespace {

#if defined(LK_LITERAL_AVX2)
// FingerprintSearch::find from s while a whole block of 32 starts (and the two bytes after it)
// is readable: the first start found, or npos with s at the first start not yet tested.
__attribute__((target("avx2"))) std::size_t fingerprint_avx2(
    const std::uint8_t (*lo)[32], const std::uint8_t (*hi)[32], const unsigned char* p, std::size_t& s, std::size_t len,
    const void* self, bool (*check)(const void*, const unsigned char*, unsigned)) {
  // For each offset there are tables indexed by low and by high nibble, giving pattern bits.
  // ANDing both can admit extra bytes (set {0x12, 0x34} admits 0x14), which is why check re-tests
  // the exact sets.
  const __m256i nib = _mm256_set1_epi8(0x0F);
  __m256i l[FingerprintSearch::kWidth], h[FingerprintSearch::kWidth];
  for (std::size_t k = 0; k < FingerprintSearch::kWidth; ++k) {
    l[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo[k]));
    h[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi[k]));
  }
  const auto block = [&](const unsigned char* q) __attribute__((target("avx2"))) {
    __m256i m = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < FingerprintSearch::kWidth; ++k) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
      const __m256i a = _mm256_shuffle_epi8(l[k], _mm256_and_si256(x, nib));
      const __m256i b = _mm256_shuffle_epi8(h[k], _mm256_and_si256(_mm256_srli_epi16(x, 4), nib));
      m = _mm256_and_si256(m, _mm256_and_si256(a, b));
    }
    return m;
  };
  const __m256i zero = _mm256_setzero_si256();
  // Two blocks a round, one branch for both.
  for (; s + 64 + FingerprintSearch::kWidth - 1 <= len || s + 32 + FingerprintSearch::kWidth - 1 <= len;) {
    const bool two = s + 64 + FingerprintSearch::kWidth - 1 <= len;
    const unsigned char* q = p + s;
    const __m256i m0 = block(q);
    const __m256i m1 = two ? block(q + 32) : zero;
    const __m256i any = _mm256_or_si256(m0, m1);
    if (_mm256_testz_si256(any, any)) {
      s += two ? 64 : 32;
      continue;
    }
    // Per-start bucket bits are stored so that check only examines the patterns that passed the
    // nibble filter.
    alignas(32) std::uint8_t bits[64];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits), m0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits + 32), m1);
    // Inverting the movemask of a compare with zero sets a bit for every start with any surviving
    // pattern.
    std::uint64_t mask =
        static_cast<std::uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(m0, zero))) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(m1, zero))))
         << 32);
    for (; mask; mask &= mask - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctzll(mask));
      if (check(self, q + j, bits[j])) return s + j;
    }
    s += two ? 64 : 32;
  }
  return FingerprintSearch::npos;
}
#endif

bool in_set(const FingerprintSearch::ByteSet& set, unsigned char b) { return (set[b >> 6] >> (b & 63)) & 1; }

}  // namespace

// With too many patterns the list is cleared, so find returns npos. Pattern b owns bit 1 << b.
// Each table is written in both 16-byte halves because the AVX2 byte shuffle looks up within each
// 128-bit lane.
FingerprintSearch::FingerprintSearch(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {
  if (patterns_.size() > kMaxPatterns) patterns_.clear();
  for (std::size_t b = 0; b < patterns_.size(); ++b) {
    for (std::size_t k = 0; k < kWidth; ++k) {
      for (unsigned v = 0; v < 256; ++v) {
        if (!in_set(patterns_[b][k], static_cast<unsigned char>(v))) continue;
        const auto bit = static_cast<std::uint8_t>(1u << b);
        lo_[k][v & 15] |= bit;
        lo_[k][16 + (v & 15)] |= bit;
        hi_[k][v >> 4] |= bit;
        hi_[k][16 + (v >> 4)] |= bit;
      }
    }
  }
}

// Reports whether find can take the AVX2 path on this processor.
bool FingerprintSearch::fast() {
#if defined(LK_LITERAL_AVX2)
  return have_avx2();
#else
  return false;
#endif
}

// Tries only the patterns whose bits are in buckets, lowest first, testing the exact byte sets at
// offsets 0, 1 and 2.
bool FingerprintSearch::matches_at(const unsigned char* p, unsigned buckets) const {
  for (; buckets; buckets &= buckets - 1) {
    const Pattern& pat = patterns_[static_cast<std::size_t>(__builtin_ctz(buckets))];
    if (in_set(pat[0], p[0]) && in_set(pat[1], p[1]) && in_set(pat[2], p[2])) return true;
  }
  return false;
}

std::size_t FingerprintSearch::find(const unsigned char* p, std::size_t at, std::size_t len) const {
  // With fewer than kWidth bytes of text no start fits.
  if (patterns_.empty() || len < kWidth) return npos;
  std::size_t s = at;
#if defined(LK_LITERAL_AVX2)
  if (have_avx2()) {
    // A capture-free lambda converts to the plain function pointer fingerprint_avx2 takes; `this`
    // goes through as self.
    static constexpr auto check = [](const void* self, const unsigned char* q, unsigned buckets) {
      return static_cast<const FingerprintSearch*>(self)->matches_at(q, buckets);
    };
    const std::size_t i = fingerprint_avx2(lo_, hi_, p, s, len, this, check);
    if (i != npos) return i;
  }
#endif
  // Sets one bit per pattern, e.g. 0b111 for three. Each start needs kWidth bytes before len.
  const unsigned all = (1u << patterns_.size()) - 1;
  for (; s + kWidth <= len; ++s)
    if (matches_at(p + s, all)) return s;
  return npos;
}

}  // namespace lk::regex::detail
