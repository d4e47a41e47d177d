/*
 * Turns a code-page-437 byte into UTF-8 text by table lookup, and into a single terminal byte by
 * range checks alone. The table is built on the first lookup, from two packed glyph strings and
 * the ASCII between them, and then kept, so returned references stay valid. A uint8_t cannot index
 * past its 256 entries.
 */
#include "screen/cp437.h"

#include <array>
#include <string_view>

namespace tallyrn {
namespace {

// Bytes 1 to 31, 127 and 128 to 255, one glyph each.
constexpr std::string_view kLow =
    "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
constexpr std::string_view kHigh =
    "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»"
    "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";

// Appends the code points of `glyphs` to `table` from index `first`.
void Fill(std::array<std::string, 256>& table, int first, std::string_view glyphs) {
  size_t i = 0;
  while (i < glyphs.size()) {
    size_t len = 1;
    // The lead byte tells the length of the UTF-8 sequence: 0xC3 starts the two bytes of "é", 0xE2
    // the three of "☺".
    unsigned char lead = static_cast<unsigned char>(glyphs[i]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    table[first++] = std::string(glyphs.substr(i, len));
    i += len;
  }
}

std::array<std::string, 256> BuildTable() {
  std::array<std::string, 256> table;
  table[0] = " ";
  Fill(table, 1, kLow);
  for (int c = 32; c < 127; ++c) table[c] = static_cast<char>(c);
  table[127] = "⌂";
  Fill(table, 128, kHigh);
  return table;
}

}  // namespace

const std::string& Cp437Glyph(uint8_t byte) {
  static const std::array<std::string, 256> table = BuildTable();
  return table[byte];
}

char Cp437TerminalByte(uint8_t byte) {
  if (byte < 0x20 || byte == 0x7F) return '.';
  return static_cast<char>(byte);
}

char Cp437AsciiStandIn(uint8_t byte) {
  if (byte >= 0x20 && byte < 0x7F) return static_cast<char>(byte);
  switch (byte) {
    case 0x00:
    case 0xFF:
      return ' ';
    case 0xB0:
      return '.';
    case 0xB1:
      return ':';
    case 0xB2:
      return '#';
    default:
      return '?';
  }
}

}  // namespace tallyrn
