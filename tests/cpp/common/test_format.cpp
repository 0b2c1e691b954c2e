/*
 * Checks lk::fmt_plain and lk::fmt_fixed against fixed expected strings. fmt_plain must give the
 * shortest round-trip digits written out without an exponent, "NaN" for either sign of NaN, and
 * "inf" or "-inf" for infinities. fmt_fixed must round the exact binary value of the double, with
 * ties going to the even digit.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "common/format.hpp"

using lk::fmt_fixed;
using lk::fmt_plain;

// An input double and the exact string fmt_plain must return for it.
struct PlainCase {
  double value;
  const char* text;
};

class Plain : public ::testing::TestWithParam<PlainCase> {};

TEST_P(Plain, RendersShortestRoundTripWithoutExponent) { EXPECT_EQ(fmt_plain(GetParam().value), GetParam().text); }

// Large values print their shortest round-trip digits padded with zeros, not the exact binary
// value. 2^64 is 18446744073709551616 but must print as 18446744073709552000. -0.0 keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Values, Plain,
    ::testing::Values(PlainCase{0.6, "0.6"}, PlainCase{1.0, "1"}, PlainCase{100.0, "100"}, PlainCase{-1.5, "-1.5"},
                      PlainCase{-0.0, "-0"}, PlainCase{0.0, "0"}, PlainCase{0.1 + 0.2, "0.30000000000000004"},
                      PlainCase{1.0 / 3, "0.3333333333333333"}, PlainCase{0.2 * 0.7, "0.13999999999999999"},
                      PlainCase{1e-7, "0.0000001"}, PlainCase{2.5e-5, "0.000025"},
                      PlainCase{1e22, "10000000000000000000000"}, PlainCase{1e23, "100000000000000000000000"},
                      PlainCase{18446744073709551616.0, "18446744073709552000"},
                      PlainCase{1.2345678901234568e20, "123456789012345680000"}, PlainCase{NAN, "NaN"},
                      PlainCase{-NAN, "NaN"}, PlainCase{INFINITY, "inf"}, PlainCase{-INFINITY, "-inf"}));

// DBL_MAX gives 17 significant digits followed by 292 zeros, 309 digits in all. The smallest
// subnormal gives 323 zeros after the point, then 5.
TEST(Plain, ExtremesHaveAllTheirDigits) {
  EXPECT_EQ(fmt_plain(DBL_MAX), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(fmt_plain(5e-324), "0." + std::string(323, '0') + "5");
}

struct FixedCase {
  double value;
  int prec;
  const char* text;
};

class Fixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(Fixed, RoundsTheExactValueTiesToEven) {
  EXPECT_EQ(fmt_fixed(GetParam().value, GetParam().prec), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Fixed,
    ::testing::Values(FixedCase{0.03125, 4, "0.0312"}, FixedCase{0.09375, 4, "0.0938"}, FixedCase{0.00015, 4, "0.0001"},
                      FixedCase{0.00005, 4, "0.0001"}, FixedCase{0.12345, 4, "0.1235"}, FixedCase{-0.0, 4, "-0.0000"},
                      FixedCase{-0.00001, 4, "-0.0000"}, FixedCase{0.5, 4, "0.5000"}, FixedCase{1.0 / 11, 4, "0.0909"},
                      FixedCase{1e21, 4, "1000000000000000000000.0000"}, FixedCase{81.25, 1, "81.2"},
                      FixedCase{0.25, 1, "0.2"}, FixedCase{81.35, 1, "81.3"}, FixedCase{0.05, 1, "0.1"},
                      FixedCase{-0.04, 1, "-0.0"}, FixedCase{1e31, 1, "9999999999999999635896294965248.0"},
                      FixedCase{INFINITY, 1, "inf"}, FixedCase{NAN, 4, "NaN"}));
