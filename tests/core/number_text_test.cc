// number_text_test.cc: shortest number text at the edges, and the typed-field number grammar.
#include "kestrova/core/number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>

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

// Every text reads back to the same value at its own precision, in the form its magnitude asks.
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
  if (fixed) {
    ASSERT_NE(text.find('.'), std::string::npos) << text;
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
