// number_text.cc: shortest round-trip number text, laid out in fixed or exponent form.
#include "kestrova/core/number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrova {

namespace {

// Fixed form from the shortest scientific digits, padded with zeros: the layout for values
// whose whole part is wider than their shortest digits (from 2^24 for floats, 2^53 for
// doubles), where to_chars in fixed form would write the exact whole number instead.
template <class T>
char* fixed_from_scientific(T value, char* out) {
  char sci[48];
  char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // The exponent after 'e': a sign and two or three digits; only positive ones reach here.
  int exponent = 0;
  for (const char* q = p + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  const int whole = exponent + 1;
  for (int i = 0; i < whole; ++i) *o++ = i < n ? digits[i] : '0';
  *o++ = '.';
  if (n > whole) {
    std::memcpy(o, digits + whole, static_cast<std::size_t>(n - whole));
    o += n - whole;
  } else {
    *o++ = '0';
  }
  return o;
}

template <class T>
char* write_any(T value, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  const T magnitude = std::fabs(value);
  if (magnitude == 0) {
    if (std::signbit(value)) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  using Range = number_text_detail::FixedRange<T>;
  const T low = std::bit_cast<T>(Range::low);
  if (magnitude >= low && magnitude < std::bit_cast<T>(Range::high))
    return number_text_detail::write_real_inline(out, value);
  if (magnitude >= low && magnitude < static_cast<T>(1e16)) return fixed_from_scientific(value, out);
  // Exponent form, infinities included: to_chars writes the shortest mantissa, a sign and at
  // least two exponent digits.
  return std::to_chars(out, out + 48, value, std::chars_format::scientific).ptr;
}

}  // namespace

namespace number_text_detail {
char* write_real_rest(char* out, float value) { return write_any(value, out); }
char* write_real_rest(char* out, double value) { return write_any(value, out); }
}  // namespace number_text_detail

int format_real(double value, char* out) { return static_cast<int>(write_any(value, out) - out); }
int format_real(float value, char* out) { return static_cast<int>(write_any(value, out) - out); }

std::string real_text(double value) {
  char buf[48];
  return std::string(buf, write_real(buf, value));
}

std::string real_text(float value) {
  char buf[48];
  return std::string(buf, write_real(buf, value));
}

}  // namespace kestrova
