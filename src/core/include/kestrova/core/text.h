// text.h: the text helpers every library shares (UTF-8, white space, hex, JSON, digit groups);
// no Qt.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrova {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of `code`. REQUIRES: a Unicode scalar value (at most U+10FFFF, not a
// surrogate).
void append_utf8(std::string& out, std::uint32_t code);

// One of space, tab, CR, LF, vertical tab, form feed: the white space allowed around numbers.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without the white space at either end.
std::string_view trim_space(std::string_view s);

// Two lower-case hex digits per byte, in order ("9d50...").
std::string hex_text(std::span<const unsigned char> bytes);

// The decimal digits in groups of three, for messages: 100010000 gives "100,010,000".
std::string thousands(std::uint64_t n);

// `s` as a quoted JSON string: UTF-8 passed through; quotes, backslashes and control characters
// escaped, and <, > and & as \u escapes, so the text is also safe inside an HTML <script>.
std::string json_string(std::string_view s);

}  // namespace kestrova
