#pragma once

#include <cstdint>
#include <string>

namespace tallyrn {

// The UTF-8 text of a byte's code-page-437 glyph. Byte 0 is a blank; no
// entry is a control character.
const std::string& Cp437Glyph(uint8_t byte);

// The byte to send a terminal that shows code page 437 itself: the byte,
// except that bytes below 32 and 127, which would act as controls there,
// become ".".
char Cp437TerminalByte(uint8_t byte);

}  // namespace tallyrn
