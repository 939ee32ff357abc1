// parse_number.cc: the strict decimal grammar of typed fields, parsed with from_chars.
#include "kestrova/core/parse_number.h"
#include "kestrova/core/text.h"

#include <charconv>
#include <limits>
#include <string>

namespace kestrova {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {


// The grammar of a trimmed number. On success fills where the digits start, how many come before
// the point, and the exponent (saturated).
bool match_decimal(std::string_view text, std::size_t& number_start, std::size_t& int_digits,
                   long long& exponent) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  number_start = i;
  int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i == text.size() || !is_digit(text[i])) return false;
    for (; i < text.size() && is_digit(text[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (exp_negative) exponent = -exponent;
  }
  return i == text.size();
}

}  // namespace

bool is_decimal(std::string_view text) {
  std::size_t start = 0, int_digits = 0;
  long long exponent = 0;
  return match_decimal(trim_space(text), start, int_digits, exponent);
}

std::optional<double> parse_decimal(std::string_view text) {
  text = trim_space(text);
  // Check the grammar first: from_chars alone would also take "inf", "nan" and hex digits.
  std::size_t number_start = 0, int_digits = 0;
  long long exponent = 0;
  if (!match_decimal(text, number_start, int_digits, exponent)) return std::nullopt;
  const bool negative = text[0] == '-';

  const std::string_view body = text.substr(number_start);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the place of the first significant digit.
    long long first_nonzero = 0;
    for (std::size_t k = number_start; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      if (text[k] == '.') continue;
      if (text[k] != '0') break;
      ++first_nonzero;
    }
    const long long order = static_cast<long long>(int_digits) - first_nonzero - 1 + exponent;
    value = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace kestrova
