// number_text.cc: shortest round-trip number text, laid out in fixed or exponent form.
#include "kestrova/core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrova {

namespace {

template <class T>
int format_any(T value, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  const double magnitude = std::fabs(static_cast<double>(value));
  if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    // Exponent form: to_chars already writes the shortest mantissa and a two-digit exponent.
    return static_cast<int>(std::to_chars(out, out + 48, value, std::chars_format::scientific).ptr -
                            out);
  }
  // Fixed form from the shortest digits, padded with zeros, never the exact expansion.
  char sci[48];
  char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // The exponent after 'e': a sign and two or three digits.
  int exponent = 0;
  const bool negative_exponent = p[1] == '-';
  for (const char* q = p + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative_exponent) exponent = -exponent;
  if (magnitude == 0) exponent = 0;
  if (exponent >= 0) {
    const int whole = exponent + 1;
    for (int i = 0; i < whole; ++i) *o++ = i < n ? digits[i] : '0';
    *o++ = '.';
    if (n > whole) {
      std::memcpy(o, digits + whole, static_cast<std::size_t>(n - whole));
      o += n - whole;
    } else {
      *o++ = '0';
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exponent - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
  }
  return static_cast<int>(o - out);
}

}  // namespace

int format_real(double value, char* out) { return format_any(value, out); }
int format_real(float value, char* out) { return format_any(value, out); }

std::string real_text(double value) {
  char buf[48];
  return std::string(buf, static_cast<std::size_t>(format_real(value, buf)));
}

std::string real_text(float value) {
  char buf[48];
  return std::string(buf, static_cast<std::size_t>(format_real(value, buf)));
}

}  // namespace kestrova
