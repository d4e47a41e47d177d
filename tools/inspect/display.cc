#include "inspect/display.h"

#include <cstdint>
#include <cstdio>

#include "screen/cp437.h"

namespace tallyrn::inspect {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `text[i]`, or 0 when
// there is none (stray byte, overlong form, surrogate, beyond U+10FFFF).
size_t SequenceLength(std::string_view text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) { len = 2; min = 0x80; code = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) { len = 3; min = 0x800; code = lead & 0x0F; }
  else if (lead >= 0xF0 && lead <= 0xF4) { len = 4; min = 0x10000; code = lead & 0x07; }
  else return 0;
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if (!IsContinuation(c)) return 0;
    code = (code << 6) | (c & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

// The length of the character at `text[i]` when it is well-formed UTF-8
// and no control (C0, DEL or C1), else 0.
size_t ShownLength(std::string_view text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x20 || lead == 0x7F) return 0;
  const size_t len = SequenceLength(text, i);
  // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
  if (len == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return 0;
  return len;
}

}  // namespace

std::string Glyphs(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += Cp437Glyph(static_cast<uint8_t>(c));
  return out;
}

std::string DisplayPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t len = ShownLength(path, i);
    if (len == 0) {
      out += Cp437Glyph(static_cast<uint8_t>(path[i]));
      ++i;
    } else {
      out.append(path.substr(i, len));
      i += len;
    }
  }
  return out;
}

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (char c : text) {
    if (!IsContinuation(static_cast<unsigned char>(c))) ++width;
  }
  return width;
}

std::string Count(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string AgeText(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace tallyrn::inspect
