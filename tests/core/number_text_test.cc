// number_text_test.cc: shortest number text at the edges, and the typed-field number grammar.
#include "kestrova/core/number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/core/parse_number.h"

namespace kestrova {
namespace {

TEST(RealText, doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {3.0, "3.0"}, {12.5, "12.5"}, {1.12, "1.12"},
      {0.0001, "0.0001"}, {1e-05, "1e-05"}, {2.5e16, "2.5e+16"}, {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"}, {123456789012345680.0, "1.2345678901234568e+17"},
      {1.0 / 3, "0.3333333333333333"}, {-1.5e-300, "-1.5e-300"},
      {5e-324, "5e-324"}, {inf, "inf"}, {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (auto [v, text] : cases) EXPECT_EQ(real_text(v), text) << text;
}

TEST(RealText, floats_at_their_own_precision) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"}, {2147483648.0f, "2147483600.0"}, {123456792.0f, "123456790.0"},
      {1e-4f, "1e-04"}, {1.0f / 3, "0.33333334"}, {1e16f, "1e+16"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}};
  for (auto [v, text] : cases) EXPECT_EQ(real_text(v), text) << text;
}

// The shortest digits of `v` (those of to_chars in scientific form) placed around the point, in
// fixed form without a forced ".0": the reference the fixed-form texts are held against.
template <class T>
std::string shortest_fixed_layout(T v) {
  char buf[64];
  const std::string sci(buf, std::to_chars(buf, buf + 64, v, std::chars_format::scientific).ptr);
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_at; ++i)
    if (sci[i] >= '0' && sci[i] <= '9') digits.push_back(sci[i]);
  const int exponent = std::stoi(sci.substr(e_at + 1));
  std::string out = sci[0] == '-' ? "-" : "";
  if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    return out;
  }
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return out.append(digits).append(whole - digits.size(), '0');
  return out.append(digits, 0, whole).append(".").append(digits, whole);
}

// Random magnitudes spread evenly over the binary exponents [lo, hi), either sign.
template <class T>
std::vector<T> spread(int lo, int hi, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> out;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t bits = rng();
    const int e = lo + static_cast<int>(bits % static_cast<std::uint64_t>(hi - lo));
    T v = static_cast<T>(std::ldexp(1.0 + static_cast<double>(bits >> 12) / 4503599627370496.0, e));
    if (bits & 2048) v = -v;
    out.push_back(v);
    out.push_back(std::trunc(v));  // whole numbers, which fixed form writes without a point
  }
  return out;
}

// The writer's fast path rests on this: below 2^24 (floats) and 2^53 (doubles) every whole number
// is exact, so to_chars in fixed form writes the same shortest digits as in scientific form, only
// placed around the point. Above that it writes the exact whole number instead.
TEST(RealText, fixed_to_chars_gives_the_shortest_digits_below_the_exact_limit) {
  char buf[400];
  auto fixed = [&](auto v) {
    return std::string(buf, std::to_chars(buf, buf + 400, v, std::chars_format::fixed).ptr);
  };
  for (float f : spread<float>(-14, 24, 300000, 7)) {
    if (std::fabs(f) >= 1e-4) {
      ASSERT_EQ(fixed(f), shortest_fixed_layout(f)) << f;
    }
  }
  for (double d : spread<double>(-14, 53, 300000, 8)) {
    if (std::fabs(d) >= 1e-4) {
      ASSERT_EQ(fixed(d), shortest_fixed_layout(d)) << d;
    }
  }
  // Past the limit the two differ, which is why the layout from scientific digits stays there.
  EXPECT_EQ(fixed(123456792.0f), "123456792");
  EXPECT_EQ(shortest_fixed_layout(123456792.0f), "123456790");
  EXPECT_EQ(fixed(1152921504606846976.0), "1152921504606846976");
  EXPECT_EQ(shortest_fixed_layout(1152921504606846976.0), "1152921504606847000");
}

// Every text reads back to the same value at its own precision, in the form its magnitude asks,
// and a fixed-form text has the shortest digits.
template <class T>
void check_round_trip(T v) {
  const std::string text = real_text(v);
  T back{};
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_TRUE(ec == std::errc{} && p == text.data() + text.size()) << text;
  ASSERT_EQ(back, v) << text;
  const double m = std::fabs(static_cast<double>(v));
  const bool fixed = m == 0 || (m >= 1e-4 && m < 1e16);
  ASSERT_EQ(text.find('e') == std::string::npos, fixed) << text;
  if (fixed && m != 0) {
    std::string expected = shortest_fixed_layout(v);
    if (expected.find('.') == std::string::npos) expected += ".0";
    ASSERT_EQ(text, expected);
  }
}

TEST(RealText, random_values_read_back_exactly) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    const double d = std::bit_cast<double>(bits);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (std::isfinite(d)) check_round_trip(d);
    if (std::isfinite(f)) check_round_trip(f);
    // Values of ordinary sizes, where the fixed form is used.
    const double scaled = std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(bits % 80));
    check_round_trip(scaled);
    check_round_trip(static_cast<float>(scaled));
  }
  // Across the fixed range, past the exact limits too.
  for (float f : spread<float>(-15, 55, 100000, 9)) check_round_trip(f);
  for (double d : spread<double>(-15, 55, 100000, 10)) check_round_trip(d);
}

TEST(ParseDecimal, accepts_the_field_grammar) {
  const std::pair<const char*, double> good[] = {
      {"1.5", 1.5}, {" 1.5 ", 1.5}, {"\t-2\n", -2}, {"+3", 3}, {".5", 0.5}, {"5.", 5},
      {"1e3", 1000}, {"1E-2", 0.01}, {"0.1", 0.1}, {"-0", -0.0}, {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL}, {"1e-400", 0.0}, {"0.000001e-320", 0.0}, {"1000e-3", 1.0}};
  for (auto [text, v] : good) {
    const auto got = parse_decimal(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, v) << text;
  }
  for (const char* bad : {"", "  ", "abc", "1.5x", "1,5", "inf", "nan", "0x10", "1e", "e5", "--1",
                          ".", "1 2", "+"})
    EXPECT_FALSE(parse_decimal(bad).has_value()) << "'" << bad << "'";
}

}  // namespace
}  // namespace kestrova
