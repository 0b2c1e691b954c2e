// Number rendering shared by messages and __repr__ texts.
#pragma once

#include <string>

namespace lk {

// "{}": shortest round-trip digits, never an exponent, no ".0" for integral values
// (1.0 -> "1", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf"/"-inf").
std::string fmt_plain(double d);

// "{:.N}": fixed point with exactly `prec` decimals, rounded from the exact binary value with
// ties to even; NaN -> "NaN", infinities -> "inf"/"-inf".
std::string fmt_fixed(double d, int prec);

inline const char* fmt_flag(bool b) { return b ? "true" : "false"; }

}  // namespace lk
