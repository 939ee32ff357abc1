// number_text.h: numbers as the shortest text that reads back to the same value.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrova {

// Shortest round-trip text at the value's own precision: fixed form with at least one digit after
// the point for 1e-4 <= |v| < 1e16 and zero (0.0, 12.5, 2147483600.0), exponent form otherwise
// with a sign and at least two exponent digits (1e-05, 2.5e+16); "inf", "-inf", "nan".
// `out` must hold at least 48 chars; returns the number of chars written.
int format_real(double value, char* out);
int format_real(float value, char* out);
std::string real_text(double value);
std::string real_text(float value);

// The same text written at `out` (room for 48 chars); returns its end. Inline for the common
// magnitudes, as it runs once per cell of a table being written.
char* write_real(char* out, double value);
char* write_real(char* out, float value);

namespace number_text_detail {

// Every case the inline part leaves: zero, NaN, infinities, exponent form, and fixed form from
// 2^24 (floats) or 2^53 (doubles) up, where the whole part is wider than the shortest digits.
char* write_real_rest(char* out, float value);
char* write_real_rest(char* out, double value);

// From 1e-4 (the first float at or above it; the float nearest 1e-4 is below and written 1e-04)
// up to 2^mantissa bits, as bit patterns of the magnitude, which order as the magnitudes do.
// Every whole number there is exact, so to_chars in fixed form writes the shortest digits.
template <class T>
struct FixedRange;
template <>
struct FixedRange<float> {
  using Bits = std::uint32_t;
  static constexpr Bits low = std::bit_cast<Bits>(1e-4f) + (static_cast<double>(1e-4f) < 1e-4);
  static constexpr Bits high = std::bit_cast<Bits>(16777216.0f);
  static constexpr int mantissa_bits = 23;
};
template <>
struct FixedRange<double> {
  using Bits = std::uint64_t;
  static constexpr Bits low = std::bit_cast<Bits>(1e-4);
  static constexpr Bits high = std::bit_cast<Bits>(9007199254740992.0);
  static constexpr int mantissa_bits = 52;
};

template <class T>
inline char* write_real_inline(char* out, T value) {
  using Range = FixedRange<T>;
  using Bits = typename Range::Bits;
  const Bits magnitude = std::bit_cast<Bits>(value) & (~Bits{0} >> 1);
  if (magnitude - Range::low >= Range::high - Range::low) return write_real_rest(out, value);
  char* end = std::to_chars(out, out + 48, value, std::chars_format::fixed).ptr;
  // A whole number (no fraction bits below its binary point) gets its ".0".
  const int exponent = static_cast<int>(magnitude >> Range::mantissa_bits) -
                       ((1 << (sizeof(T) * 8 - Range::mantissa_bits - 2)) - 1);
  if (exponent >= 0 &&
      (magnitude & ((Bits{1} << (Range::mantissa_bits - exponent)) - 1)) == 0) {
    std::memcpy(end, ".0", 2);
    end += 2;
  }
  return end;
}

}  // namespace number_text_detail

inline char* write_real(char* out, double value) {
  return number_text_detail::write_real_inline(out, value);
}
inline char* write_real(char* out, float value) {
  return number_text_detail::write_real_inline(out, value);
}

}  // namespace kestrova
