// parse_number.h: the one rule by which typed fields and command-line numbers become doubles.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

// A decimal number: optional sign, digits with an optional fraction (".5" and "5." too), an
// optional exponent, white space around it allowed. Correctly rounded; a magnitude too large for
// a double gives an infinity, one too small gives zero. Returns none for anything else.
std::optional<double> parse_decimal(std::string_view text);

// Whether parse_decimal would accept `text`, without converting it.
bool is_decimal(std::string_view text);

}  // namespace kestrova
