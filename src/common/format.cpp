#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace lk {

namespace {

// Non-finite values render the same whatever the precision.
const char* non_finite(double d) {
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

}  // namespace

std::string fmt_plain(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  // Shortest round-trip digits come from the scientific form; fixed-form shortest output is
  // not the same thing for large integers (it prints the exact binary value).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  const long exp10 = std::strtol(std::string(sci.substr(epos + 1)).c_str(), nullptr, 10);

  if (digits == "0") return out + "0";
  const long n = static_cast<long>(digits.size());
  if (exp10 >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exp10 + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

std::string fmt_fixed(double d, int prec) {
  if (!std::isfinite(d)) return non_finite(d);
  char buf[400];  // DBL_MAX has 309 integral digits
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec);
  return std::string(buf, res.ptr);
}

}  // namespace lk
