#pragma once

#include <cstdint>

#include "base/counted_string.h"

namespace tallyrn {

// `c` made upper-case if it is "a" to "z"; any other byte unchanged.
constexpr unsigned char UpperCaseByte(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// `s` with "a" to "z" made upper-case; every other byte unchanged.
CountedString UpperCase(const CountedString& s);

// `n` blanks, at most 255; empty for n <= 0.
CountedString Spaces(int16_t n);

// The shortest decimal text of `v`, "-" before a negative value.
CountedString IntToStr(int32_t v);

// `s` without its back-tick codes: each back-tick takes itself and the
// character after it (if any) out of the text.
CountedString StripBacktickCodes(const CountedString& s);

}  // namespace tallyrn
