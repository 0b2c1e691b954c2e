/*
 * Builds and combines code-point sets held as sorted vectors of inclusive ranges, and fills them
 * from ICU property data. The set operations expect canonical input (sorted, non-overlapping,
 * non-adjacent), which canonicalize produces. Sets loaded from ICU have surrogates removed, so
 * scalar-value sets do not contain them. Property lookups normalize names loosely, map them to ICU
 * enums, and report rejected properties or values through PropStatus. Case folding and word
 * membership use tables built on first use in function-local statics, and utf8_sequence_bytes
 * measures the size of a UTF-8 byte-range decomposition of a set.
 */
#include "regex/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace lk::regex::detail {

// Sorts by start, then merges in place: w is the last kept range, and a range that overlaps or
// touches it (starts at most one past its end) extends it. Example: {(5,9),(1,3),(4,4)} sorts to
// (1,3),(4,4),(5,9) and merges into the single range (1,9). An empty vector returns early because
// the final resize(w + 1) would otherwise add an element.
void canonicalize(Ranges& r) {
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  std::size_t w = 0;
  for (std::size_t i = 1; i < r.size(); ++i) {
    if (r[i].first <= r[w].second + 1) {
      r[w].second = std::max(r[w].second, r[i].second);
    } else {
      r[++w] = r[i];
    }
  }
  r.resize(w + 1);
}

// Concatenates and lets canonicalize sort and merge, so the inputs need not be canonical.
Ranges set_union(const Ranges& a, const Ranges& b) {
  Ranges r = a;
  r.insert(r.end(), b.begin(), b.end());
  canonicalize(r);
  return r;
}

// Two-pointer sweep over canonical inputs. Each step emits the overlap of the current pair, if
// there is one, then advances whichever range ends first, since that range cannot overlap anything
// later in the other list. Example: a={(1,5),(8,10)} and b={(4,9)} give (4,5), then (8,9). The
// output is canonical when both inputs are.
Ranges set_intersect(const Ranges& a, const Ranges& b) {
  Ranges r;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::uint32_t lo = std::max(a[i].first, b[j].first);
    std::uint32_t hi = std::min(a[i].second, b[j].second);
    if (lo <= hi) r.emplace_back(lo, hi);
    if (a[i].second < b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return r;
}

namespace {
// Returns the gaps between a's ranges inside [lo_bound, hi_bound]; a must be canonical. next is
// the first value not yet covered. Once a range reaches hi_bound there is no tail gap, and
// stopping there keeps x.second + 1 from going past the bound. An empty a yields the whole
// interval. Example: a={(0x41,0x5A)} within 0..0xFF gives (0,0x40),(0x5B,0xFF).
Ranges complement_in(const Ranges& a, std::uint32_t lo_bound, std::uint32_t hi_bound) {
  Ranges r;
  std::uint32_t next = lo_bound;
  bool done = false;
  for (const Range& x : a) {
    if (x.first > next) r.emplace_back(next, x.first - 1);
    if (x.second >= hi_bound) {
      done = true;
      break;
    }
    next = x.second + 1;
  }
  if (!done) r.emplace_back(next, hi_bound);
  return r;
}

// Subtracted from every set built by from_uset and from negate_unicode's result, so those sets
// leave out the surrogate block.
const Ranges kSurrogates = {{0xD800, 0xDFFF}};
}  // namespace

// Intersects a with the complement of b over 0..kMaxScalar, so b must be canonical. An empty b
// returns a unchanged and not canonicalized.
Ranges set_difference(const Ranges& a, const Ranges& b) {
  if (b.empty()) return a;
  return set_intersect(a, complement_in(b, 0, kMaxScalar));
}

// Computes (a ∪ b) minus (a ∩ b); set_intersect requires a and b to be canonical.
Ranges set_symmetric_difference(const Ranges& a, const Ranges& b) {
  return set_difference(set_union(a, b), set_intersect(a, b));
}

// The raw complement over 0..kMaxScalar includes the surrogate block wherever a lacks it, so the
// block is subtracted again. Example: negating {(0,0x7F)} gives (0x80,0xD7FF),(0xE000,0x10FFFF).
Ranges negate_unicode(const Ranges& a) { return set_difference(complement_in(a, 0, kMaxScalar), kSurrogates); }

// Byte classes are complemented within 0..0xFF only, with no surrogate handling.
Ranges negate_bytes(const Ranges& a) { return complement_in(a, 0, 0xFF); }

// Binary search over a canonical set: a range ending before c sends the search right, one starting
// after c sends it left, and any other range contains c. An empty r returns false.
bool ranges_contain(const Ranges& r, std::uint32_t c) {
  std::size_t lo = 0, hi = r.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (r[mid].second < c) {
      lo = mid + 1;
    } else if (r[mid].first > c) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// ICU sets

namespace {

// Deleter that makes USetPtr close the ICU set on every return path, including the early return
// after a failed property lookup.
struct USetCloser {
  void operator()(USet* s) const { uset_close(s); }
};
using USetPtr = std::unique_ptr<USet, USetCloser>;

// Copies ICU's range list item by item; an item that reports an error is skipped rather than
// ending the loop. ICU lists its ranges sorted and disjoint, which is the canonical form the final
// set_difference needs.
Ranges from_uset(const USet* s) {
  Ranges r;
  int32_t n = uset_getRangeCount(s);
  UErrorCode ec = U_ZERO_ERROR;
  for (int32_t i = 0; i < n; ++i) {
    UChar32 a, b;
    // Reset on each item because ICU functions do nothing when handed an error code that already
    // holds a failure.
    ec = U_ZERO_ERROR;
    uset_getItem(s, i, &a, &b, nullptr, 0, &ec);
    if (U_FAILURE(ec)) continue;
    r.emplace_back(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  }
  return set_difference(r, kSurrogates);
}

// Returns the code points whose integer property prop equals value. For
// UCHAR_GENERAL_CATEGORY_MASK the value is a mask, so one call can cover several categories. An
// ICU failure yields an empty set.
Ranges int_property(UProperty prop, int32_t value) {
  USetPtr s(uset_openEmpty());
  UErrorCode ec = U_ZERO_ERROR;
  uset_applyIntPropertyValue(s.get(), prop, value, &ec);
  if (U_FAILURE(ec)) return {};
  return from_uset(s.get());
}

}  // namespace

// Built on the first call by uniting the five component sets. The static is initialized only once,
// even when first calls happen concurrently.
const Ranges& perl_word() {
  static const Ranges r = [] {
    Ranges w = int_property(UCHAR_ALPHABETIC, 1);
    w = set_union(w, int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_M_MASK));
    w = set_union(w, int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK));
    w = set_union(w, int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_PC_MASK));
    w = set_union(w, int_property(UCHAR_JOIN_CONTROL, 1));
    return w;
  }();
  return r;
}

const Ranges& perl_digit() {
  static const Ranges r = int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK);
  return r;
}

const Ranges& perl_space() {
  static const Ranges r = int_property(UCHAR_WHITE_SPACE, 1);
  return r;
}

namespace {
// Holds one bit per code point: (0x10FFFF + 64) / 64 = 17409 words, enough for the largest index
// 0x10FFFF >> 6 = 17407. Filling it visits every code point of perl_word() once.
struct WordBitmap {
  std::vector<std::uint64_t> bits;
  WordBitmap() : bits((kMaxScalar + 64) / 64, 0) {
    for (const Range& x : perl_word()) {
      for (std::uint32_t c = x.first; c <= x.second; ++c) bits[c >> 6] |= 1ull << (c & 63);
    }
  }
};
}  // namespace

// ASCII is answered from a compile-time table, so the bitmap is built only on the first non-ASCII
// query.
bool is_word_char(std::uint32_t c) {
  static constexpr auto kAscii = [] {
    std::array<bool, 128> t{};
    for (int i = 0; i < 128; ++i) {
      t[i] = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || i == '_';
    }
    return t;
  }();
  if (c < 128) return kAscii[c];
  static const WordBitmap bm;
  // Values above kMaxScalar are never word characters, and this check keeps them from indexing
  // past the end of bits.
  if (c > kMaxScalar) return false;
  return (bm.bits[c >> 6] >> (c & 63)) & 1;
}

// The index follows the POSIX class order in the trailing comments, and any kind above 12 yields
// xdigit. Every returned set is already canonical.
Ranges ascii_class(std::uint8_t kind) {
  switch (kind) {
    case 0: return {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};               // alnum
    case 1: return {{'A', 'Z'}, {'a', 'z'}};                           // alpha
    case 2: return {{0x00, 0x7F}};                                     // ascii
    case 3: return {{'\t', '\t'}, {' ', ' '}};                         // blank
    case 4: return {{0x00, 0x1F}, {0x7F, 0x7F}};                       // cntrl
    case 5: return {{'0', '9'}};                                       // digit
    case 6: return {{'!', '~'}};                                       // graph
    case 7: return {{'a', 'z'}};                                       // lower
    case 8: return {{' ', '~'}};                                       // print
    case 9: return {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};   // punct
    case 10: return {{'\t', '\r'}, {' ', ' '}};                        // space
    case 11: return {{'A', 'Z'}};                                      // upper
    case 12: return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};  // word
    default: return {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};              // xdigit
  }
}

// ---------------------------------------------------------------------------
// Case folding: code points grouped by their simple case folding.

namespace {

// Groups code points that share a simple case fold; for example, 'A' and 'a' both fold to 'a'. cps
// lists every member of each multi-member group in ascending order, orbit_of[i] names the group of
// cps[i], and orbits holds each group sorted. Code points in no group are absent, so lookups fall
// back to the point itself.
struct FoldTable {
  // Sorted by code point: every code point whose orbit has more than one member.
  std::vector<std::uint32_t> cps;
  std::vector<std::uint32_t> orbit_of;  // index into orbits, parallel to cps
  std::vector<std::vector<std::uint32_t>> orbits;

  FoldTable() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;  // (key, cp)
    // Scans all scalar values and jumps over the surrogates. Each c that folds to a different key
    // k contributes (k, c) and (k, k), so the key joins its own orbit even though it folds to
    // itself. Example: 'A' gives (0x61,0x41) and (0x61,0x61).
    for (std::uint32_t c = 0; c <= kMaxScalar; ++c) {
      if (c == 0xD800) c = 0xE000;
      std::uint32_t k = static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
      if (k != c) {
        keyed.emplace_back(k, c);
        keyed.emplace_back(k, k);
      }
    }
    std::sort(keyed.begin(), keyed.end());
    // Sorting by key gathers each orbit into one contiguous run; unique removes the (k, k) pair
    // that each member of the orbit added.
    keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (cp, orbit)
    // Each run of equal keys becomes one orbit, numbered by its position in orbits.
    for (std::size_t i = 0; i < keyed.size();) {
      std::size_t j = i;
      std::vector<std::uint32_t> orbit;
      while (j < keyed.size() && keyed[j].first == keyed[i].first) orbit.push_back(keyed[j++].second);
      std::sort(orbit.begin(), orbit.end());
      auto id = static_cast<std::uint32_t>(orbits.size());
      for (std::uint32_t c : orbit) entries.emplace_back(c, id);
      orbits.push_back(std::move(orbit));
      i = j;
    }
    // Re-sorted by code point so that cps can be searched with lower_bound while orbit_of stays
    // aligned with it.
    std::sort(entries.begin(), entries.end());
    for (auto& e : entries) {
      cps.push_back(e.first);
      orbit_of.push_back(e.second);
    }
  }
};

const FoldTable& fold_table() {
  static const FoldTable t;
  return t;
}

}  // namespace

// For every cps entry inside a range of r, adds that entry's whole orbit as single-point ranges,
// then merges. The cost follows the number of table entries in each range, not the range width.
// Example: {(0x6B,0x6B)} becomes (0x4B,0x4B),(0x6B,0x6B),(0x212A,0x212A), because U+212A also
// folds to 'k'.
void case_fold_simple(Ranges& r) {
  const FoldTable& t = fold_table();
  Ranges add;
  for (const Range& x : r) {
    auto it = std::lower_bound(t.cps.begin(), t.cps.end(), x.first);
    for (; it != t.cps.end() && *it <= x.second; ++it) {
      for (std::uint32_t c : t.orbits[t.orbit_of[static_cast<std::size_t>(it - t.cps.begin())]]) {
        add.emplace_back(c, c);
      }
    }
  }
  // When nothing in r has a fold partner, r is left exactly as given and is not re-canonicalized.
  if (add.empty()) return;
  r.insert(r.end(), add.begin(), add.end());
  canonicalize(r);
}

// A code point outside the table is its own one-element orbit.
std::vector<std::uint32_t> fold_orbit(std::uint32_t c) {
  const FoldTable& t = fold_table();
  auto it = std::lower_bound(t.cps.begin(), t.cps.end(), c);
  if (it == t.cps.end() || *it != c) return {c};
  return t.orbits[t.orbit_of[static_cast<std::size_t>(it - t.cps.begin())]];
}

// Copies each range's overlap with 'A'..'Z' into 'a'..'z' (+32) and the reverse. Example:
// (0x50,0x70) adds (0x70,0x7A) from its uppercase part and (0x41,0x50) from its lowercase part.
void case_fold_ascii(Ranges& r) {
  Ranges add;
  for (const Range& x : r) {
    std::uint32_t lo = std::max<std::uint32_t>(x.first, 'A'), hi = std::min<std::uint32_t>(x.second, 'Z');
    if (lo <= hi) add.emplace_back(lo + 32, hi + 32);
    lo = std::max<std::uint32_t>(x.first, 'a');
    hi = std::min<std::uint32_t>(x.second, 'z');
    if (lo <= hi) add.emplace_back(lo - 32, hi - 32);
  }
  if (add.empty()) return;
  r.insert(r.end(), add.begin(), add.end());
  canonicalize(r);
}

// ---------------------------------------------------------------------------
// Property names

namespace {

// Loose name matching of the dialect: drop space, '_' and '-', drop non-ASCII, lowercase, and a
// leading "is" (except that "isc" stays).
std::string normalize(std::string_view s) {
  // Example: "Is_Greek" becomes "greek" and "Line-Break" becomes "linebreak". Non-ASCII input is
  // dropped byte by byte, so no multi-byte character survives.
  std::size_t start = 0;
  bool starts_with_is = false;
  if (s.size() >= 2) {
    starts_with_is = (s[0] == 'i' || s[0] == 'I') && (s[1] == 's' || s[1] == 'S');
    if (starts_with_is) start = 2;
  }
  std::string out;
  for (std::size_t i = start; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || b == '_' || b == '-') continue;
    if (b >= 'A' && b <= 'Z') {
      out += static_cast<char>(b + 32);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    }
  }
  if (starts_with_is && out == "c") out = "isc";
  return out;
}

// Properties ICU knows that are not Unicode properties at all.
bool icu_only_property(UProperty p) {
  // lookup_property treats each property listed here as an unknown name.
  switch (p) {
    case UCHAR_CASE_SENSITIVE:
    case UCHAR_NFD_INERT:
    case UCHAR_NFKD_INERT:
    case UCHAR_NFC_INERT:
    case UCHAR_NFKC_INERT:
    case UCHAR_SEGMENT_STARTER:
    case UCHAR_POSIX_ALNUM:
    case UCHAR_POSIX_BLANK:
    case UCHAR_POSIX_GRAPH:
    case UCHAR_POSIX_PRINT:
    case UCHAR_POSIX_XDIGIT:
    case UCHAR_BASIC_EMOJI:
    case UCHAR_EMOJI_KEYCAP_SEQUENCE:
    case UCHAR_RGI_EMOJI_MODIFIER_SEQUENCE:
    case UCHAR_RGI_EMOJI_FLAG_SEQUENCE:
    case UCHAR_RGI_EMOJI_TAG_SEQUENCE:
    case UCHAR_RGI_EMOJI_ZWJ_SEQUENCE:
    case UCHAR_RGI_EMOJI:
    case UCHAR_GENERAL_CATEGORY_MASK:
    case UCHAR_LEAD_CANONICAL_COMBINING_CLASS:
    case UCHAR_TRAIL_CANONICAL_COMBINING_CLASS: return true;
    default: return false;
  }
}

// Empty names and ICU-only properties come back empty, which unicode_property reports as NotFound.
std::optional<UProperty> lookup_property(const std::string& norm) {
  if (norm.empty()) return std::nullopt;
  UProperty p = u_getPropertyEnum(norm.c_str());
  if (p == UCHAR_INVALID_CODE || icu_only_property(p)) return std::nullopt;
  return p;
}

// Lists the binary properties accepted in the form without a value. Any other recognized property
// makes unicode_property return NotFound without trying the category or script readings.
bool accepted_binary(UProperty p) {
  switch (p) {
    case UCHAR_ASCII_HEX_DIGIT:
    case UCHAR_ALPHABETIC:
    case UCHAR_BIDI_CONTROL:
    case UCHAR_BIDI_MIRRORED:
    case UCHAR_CASE_IGNORABLE:
    case UCHAR_CASED:
    case UCHAR_CHANGES_WHEN_CASEFOLDED:
    case UCHAR_CHANGES_WHEN_CASEMAPPED:
    case UCHAR_CHANGES_WHEN_LOWERCASED:
    case UCHAR_CHANGES_WHEN_TITLECASED:
    case UCHAR_CHANGES_WHEN_UPPERCASED:
    case UCHAR_DASH:
    case UCHAR_DEFAULT_IGNORABLE_CODE_POINT:
    case UCHAR_DEPRECATED:
    case UCHAR_DIACRITIC:
    case UCHAR_EMOJI:
    case UCHAR_EMOJI_COMPONENT:
    case UCHAR_EMOJI_MODIFIER:
    case UCHAR_EMOJI_MODIFIER_BASE:
    case UCHAR_EMOJI_PRESENTATION:
    case UCHAR_EXTENDED_PICTOGRAPHIC:
    case UCHAR_EXTENDER:
    case UCHAR_GRAPHEME_BASE:
    case UCHAR_GRAPHEME_EXTEND:
    case UCHAR_GRAPHEME_LINK:
    case UCHAR_HEX_DIGIT:
    case UCHAR_HYPHEN:
    case UCHAR_IDS_BINARY_OPERATOR:
    case UCHAR_IDS_TRINARY_OPERATOR:
    case UCHAR_ID_START:
    case UCHAR_ID_CONTINUE:
    case UCHAR_IDEOGRAPHIC:
    case UCHAR_JOIN_CONTROL:
    case UCHAR_LOGICAL_ORDER_EXCEPTION:
    case UCHAR_LOWERCASE:
    case UCHAR_MATH:
    case UCHAR_NONCHARACTER_CODE_POINT:
    case UCHAR_PATTERN_SYNTAX:
    case UCHAR_PATTERN_WHITE_SPACE:
    case UCHAR_PREPENDED_CONCATENATION_MARK:
    case UCHAR_QUOTATION_MARK:
    case UCHAR_RADICAL:
    case UCHAR_REGIONAL_INDICATOR:
    case UCHAR_S_TERM:
    case UCHAR_SOFT_DOTTED:
    case UCHAR_TERMINAL_PUNCTUATION:
    case UCHAR_UNIFIED_IDEOGRAPH:
    case UCHAR_UPPERCASE:
    case UCHAR_VARIATION_SELECTOR:
    case UCHAR_WHITE_SPACE:
    case UCHAR_XID_START:
    case UCHAR_XID_CONTINUE: return true;
    default: return false;
  }
}

// General category value (with any/ascii/assigned). ValueNotFound for Surrogate.
PropStatus general_category(const std::string& norm, Ranges& out) {
  // any, ascii and assigned are pseudo-categories resolved before ICU is consulted. any covers
  // every scalar value. assigned is the complement of Cn taken through negate_unicode, which also
  // removes surrogates.
  if (norm == "any") {
    out = {{0, 0xD7FF}, {0xE000, kMaxScalar}};
    return PropStatus::Ok;
  }
  if (norm == "ascii") {
    out = {{0, 0x7F}};
    return PropStatus::Ok;
  }
  if (norm == "assigned") {
    out = negate_unicode(int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_CN_MASK));
    return PropStatus::Ok;
  }
  if (norm.empty() || norm.find('&') != std::string::npos) return PropStatus::NotFound;
  int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, norm.c_str());
  if (mask == UCHAR_INVALID_CODE) return PropStatus::NotFound;
  // Surrogate is a real category but contains no scalar values, so it reports ValueNotFound rather
  // than an empty set.
  if (mask == U_GC_CS_MASK) return PropStatus::ValueNotFound;
  out = int_property(UCHAR_GENERAL_CATEGORY_MASK, mask);
  return PropStatus::Ok;
}

// Script or Script_Extensions value. NotFound when not a script of the character database.
PropStatus script_value(const std::string& norm, UProperty prop, Ranges& out) {
  if (norm.empty()) return PropStatus::NotFound;
  int32_t v = u_getPropertyValueEnum(UCHAR_SCRIPT, norm.c_str());
  if (v == UCHAR_INVALID_CODE) return PropStatus::NotFound;
  if (v == USCRIPT_UNKNOWN || v == USCRIPT_KATAKANA_OR_HIRAGANA) return PropStatus::ValueNotFound;
  // ICU also names ISO 15924 codes that no character carries; those are not values here.
  Ranges sc = int_property(UCHAR_SCRIPT, v);
  if (sc.empty()) return PropStatus::NotFound;
  // Script membership is computed even for Script_Extensions because its emptiness decides whether
  // the name is a real script; the extensions set is then loaded separately.
  out = prop == UCHAR_SCRIPT ? std::move(sc) : int_property(UCHAR_SCRIPT_EXTENSIONS, v);
  return PropStatus::Ok;
}

// Matches ages cumulatively: version X.Y selects every assigned code point introduced in X.Y or
// earlier. The value must equal a listed version as "6.1" or, once normalize has removed
// separators, as "v61" (from "V6_1", for example). Unassigned code points report age 0.0 and are
// skipped.
PropStatus age_value(const std::string& norm, Ranges& out) {
  static constexpr std::pair<int, int> kAges[] = {
      {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {3, 2},  {4, 0},  {4, 1},  {5, 0},  {5, 1},  {5, 2},  {6, 0}, {6, 1},
      {6, 2}, {6, 3}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {12, 1}, {13, 0}, {14, 0}, {15, 0}};
  for (auto [major, minor] : kAges) {
    std::string dotted = std::to_string(major) + "." + std::to_string(minor);
    std::string vname = "v" + std::to_string(major) + std::to_string(minor);
    if (norm != dotted && norm != vname) continue;
    Ranges r;
    for (std::uint32_t c = 0; c <= kMaxScalar; ++c) {
      if (c == 0xD800) c = 0xE000;
      UVersionInfo v;
      u_charAge(static_cast<UChar32>(c), v);
      if (v[0] == 0 && v[1] == 0) continue;
      if (v[0] < major || (v[0] == major && v[1] <= minor)) {
        // c only increases, so a code point directly after the last range extends it and the
        // result is canonical without sorting. The jump over the surrogates breaks adjacency at
        // 0xE000.
        if (!r.empty() && r.back().second + 1 == c) {
          r.back().second = c;
        } else {
          r.emplace_back(c, c);
        }
      }
    }
    out = std::move(r);
    return PropStatus::Ok;
  }
  return PropStatus::ValueNotFound;
}

PropStatus break_value(UProperty prop, const std::string& norm, Ranges& out) {
  if (norm.empty()) return PropStatus::ValueNotFound;
  int32_t v = u_getPropertyValueEnum(prop, norm.c_str());
  if (v == UCHAR_INVALID_CODE || v == 0) return PropStatus::ValueNotFound;  // 0 is Other (XX)
  out = int_property(prop, v);
  // A value that no code point carries is treated as unknown, just like Other.
  if (out.empty()) return PropStatus::ValueNotFound;
  return PropStatus::Ok;
}

}  // namespace

// Without a value, the name is tried in turn as a binary property, a general category (including
// any, ascii and assigned) and a script; the first reading that does not report NotFound wins.
// With a value, the name must be a property and the value is read for it. Because the property
// itself was found, any failure there is reported as ValueNotFound.
PropStatus unicode_property(std::string_view name, bool has_value, std::string_view value, Ranges& out) {
  std::string n = normalize(name);
  if (!has_value) {
    // cf, sc and lc are also property aliases (sc for Script, for instance). Skipping the property
    // lookup for them lets them reach general_category as category names.
    if (n != "cf" && n != "sc" && n != "lc") {
      if (auto p = lookup_property(n)) {
        // A recognized property that is not accepted stops here; the category and script readings
        // are not tried.
        if (!accepted_binary(*p)) return PropStatus::NotFound;
        out = int_property(*p, 1);
        return PropStatus::Ok;
      }
    }
    PropStatus st = general_category(n, out);
    if (st != PropStatus::NotFound) return st;
    st = script_value(n, UCHAR_SCRIPT, out);
    if (st != PropStatus::NotFound) return st;
    return PropStatus::NotFound;
  }
  auto p = lookup_property(n);
  if (!p) return PropStatus::NotFound;
  std::string v = normalize(value);
  PropStatus st;
  switch (*p) {
    case UCHAR_GENERAL_CATEGORY:
      st = general_category(v, out);
      return st == PropStatus::Ok ? st : PropStatus::ValueNotFound;
    case UCHAR_SCRIPT:
    case UCHAR_SCRIPT_EXTENSIONS:
      st = script_value(v, *p, out);
      return st == PropStatus::Ok ? st : PropStatus::ValueNotFound;
    case UCHAR_AGE: return age_value(v, out);
    case UCHAR_GRAPHEME_CLUSTER_BREAK:
    case UCHAR_WORD_BREAK:
    case UCHAR_SENTENCE_BREAK: return break_value(*p, v, out);
    default: return PropStatus::ValueNotFound;
  }
}

// ---------------------------------------------------------------------------

std::uint64_t utf8_sequence_bytes(const Ranges& ranges) {
  // Splits each range until every piece maps to one UTF-8 byte-range sequence, then adds that
  // piece's encoded length. Pieces wait on a stack, and the input is pushed in reverse so that
  // ranges are taken in ascending order. Each split pushes the upper part and keeps working on the
  // lower part. Example: (0x41,0x100) becomes (0x41,0x7F), (0x80,0xFF) and (0x100,0x100), for 1 +
  // 2 + 2 = 5.
  std::uint64_t total = 0;
  std::vector<Range> stack;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    Range r = stack.back();
    stack.pop_back();
    for (;;) {
      // Surrogates have no UTF-8 encoding, so a range crossing them is cut into the part below
      // 0xD800 and the part from 0xE000. A range lying wholly inside the surrogates ends up empty
      // and is dropped.
      if (r.first < 0xE000 && r.second > 0xD7FF) {
        Range hi{0xE000, r.second};
        r.second = 0xD7FF;
        if (hi.first <= hi.second) stack.push_back(hi);
        if (r.first > r.second) break;
        continue;
      }
      if (r.first > r.second) break;
      bool split = false;
      // Cuts at the last code point of each encoded length so that every piece has a single byte
      // count.
      static constexpr std::uint32_t kMax[] = {0x7F, 0x7FF, 0xFFFF};
      for (std::uint32_t mx : kMax) {
        if (r.first <= mx && mx < r.second) {
          stack.push_back({mx + 1, r.second});
          r.second = mx;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (r.second <= 0x7F) {
        total += 1;
        break;
      }
      // Checks each continuation byte, starting from the last (m = 0x3F, 0xFFF, 0x3FFFF). If the
      // range spans several values of the bits above m, its low end must start a block and its
      // high end must finish one; otherwise the partial block at that end is split off. Once
      // aligned, every trailing byte covers its full range and the piece forms one sequence.
      for (int i = 1; i < 4; ++i) {
        std::uint32_t m = (1u << (6 * i)) - 1;
        if ((r.first & ~m) != (r.second & ~m)) {
          if ((r.first & m) != 0) {
            stack.push_back({(r.first | m) + 1, r.second});
            r.second = r.first | m;
            split = true;
            break;
          }
          if ((r.second & m) != m) {
            stack.push_back({r.second & ~m, r.second});
            r.second = (r.second & ~m) - 1;
            split = true;
            break;
          }
        }
      }
      if (split) continue;
      // Each encoded byte contributes one byte range, so the piece adds its length in bytes.
      total += r.second < 0x80 ? 1 : r.second < 0x800 ? 2 : r.second < 0x10000 ? 3 : 4;
      break;
    }
  }
  return total;
}

}  // namespace lk::regex::detail
