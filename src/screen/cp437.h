#pragma once

#include <cstdint>
#include <string>

namespace tallyrn {

// The UTF-8 text of a byte's code-page-437 glyph. Byte 0 is a blank; no
// entry is a control character.
const std::string& Cp437Glyph(uint8_t byte);

// The byte to send a terminal that shows code page 437 itself: the byte,
// except that bytes below 32 and 127, which would act as controls there,
// become ".". Bytes 0x80 to 0x9F are sent as they stand: only a terminal
// that shows code page 437 may be given them.
char Cp437TerminalByte(uint8_t byte);

// The printable ASCII character that stands for a byte's glyph on a
// terminal that shows neither UTF-8 nor code page 437: printable ASCII as
// itself, the three shades as '.', ':' and '#', the blanks (bytes 0 and
// 255) as ' ', any other glyph as '?'.
char Cp437AsciiStandIn(uint8_t byte);

}  // namespace tallyrn
