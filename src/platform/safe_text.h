#pragma once

#include <string>
#include <string_view>

namespace tallyrn {

// `text` with every byte that could act on a terminal or break a line-based
// reader written as \xHH: bytes below 0x20, 0x7F, the C1 controls U+0080 to
// U+009F, and every byte that is not part of well-formed UTF-8. A
// backslash stays as it is. What comes from the module's files (names,
// GamePath) reaches standard error only through this.
std::string EscapeUnsafeBytes(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text` that
// encodes a character other than a control (1 to 4), or 0 when there is none.
size_t SafeUtf8Length(std::string_view text);

}  // namespace tallyrn
