// Code-point sets: range algebra, Unicode properties from ICU, Perl classes and case folding.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::regex::detail {

using Range = std::pair<std::uint32_t, std::uint32_t>;  // inclusive
using Ranges = std::vector<Range>;

inline constexpr std::uint32_t kMaxScalar = 0x10FFFF;

void canonicalize(Ranges& r);  // sort and merge
Ranges set_union(const Ranges& a, const Ranges& b);
Ranges set_intersect(const Ranges& a, const Ranges& b);
Ranges set_difference(const Ranges& a, const Ranges& b);
Ranges set_symmetric_difference(const Ranges& a, const Ranges& b);
// Complement within the scalar values (no surrogates), or within 0-FF for byte classes.
Ranges negate_unicode(const Ranges& a);
Ranges negate_bytes(const Ranges& a);
bool ranges_contain(const Ranges& r, std::uint32_t c);

// Adds every code point with the same simple case folding as one already in the set.
void case_fold_simple(Ranges& r);
// ASCII letters only, for byte classes.
void case_fold_ascii(Ranges& r);
// The simple-fold orbit of c (c itself included), sorted.
std::vector<std::uint32_t> fold_orbit(std::uint32_t c);

const Ranges& perl_word();           // Alphabetic, M, Nd, Pc, Join_Control
const Ranges& perl_digit();          // Nd
const Ranges& perl_space();          // White_Space
bool is_word_char(std::uint32_t c);  // membership in perl_word(), fast

Ranges ascii_class(std::uint8_t kind);  // POSIX [:name:] by AsciiKind order

enum class PropStatus { Ok, NotFound, ValueNotFound };
// \p{name}, \pX: `value` empty and has_value false. \p{name=value}: has_value true.
PropStatus unicode_property(std::string_view name, bool has_value, std::string_view value, Ranges& out);

// Total length of the UTF-8 byte-range sequences that cover the set (the usual decomposition).
std::uint64_t utf8_sequence_bytes(const Ranges& r);

}  // namespace lk::regex::detail
