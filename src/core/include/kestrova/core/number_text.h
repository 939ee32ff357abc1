// number_text.h: numbers as the shortest text that reads back to the same value.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// Shortest round-trip text at the value's own precision: fixed form with at least one digit after
// the point for 1e-4 <= |v| < 1e16 and zero (0.0, 12.5, 2147483600.0), exponent form otherwise
// with a sign and at least two exponent digits (1e-05, 2.5e+16); "inf", "-inf", "nan".
// `out` must hold at least 48 chars; returns the number of chars written.
int format_real(double value, char* out);
int format_real(float value, char* out);
// The same text written at `out` (room for 48 chars); returns its end.
char* write_real(char* out, double value);
char* write_real(char* out, float value);
std::string real_text(double value);
std::string real_text(float value);

}  // namespace kestrova
