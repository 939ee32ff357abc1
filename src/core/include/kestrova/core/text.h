// text.h: the text helpers every library shares (UTF-8 checks); no Qt.
#pragma once

#include <string_view>

namespace kestrova {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace kestrova
