/*
 * Copies text one well-formed, non-control UTF-8 character at a time and writes each byte that
 * starts none as \xHH.
 */
#include "platform/safe_text.h"

#include <cstdint>
#include <cstdio>

namespace tallyrn {

size_t SafeUtf8Length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  size_t length;
  uint32_t code;
  // 0xC0 and 0xC1 could only begin overlong forms, so they are refused as leads.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Keeps the loop below inside the text when a sequence is cut short.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length: E0 80 80 decodes to 0, below 0x800, so that overlong form is refused.
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code <= 0x9F) return 0;  // a C1 control
  return length;
}

std::string EscapeUnsafeBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (size_t n = SafeUtf8Length(text); n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    // Four characters and the terminating null.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(static_cast<uint8_t>(text[0])));
    out += escaped;
    // Only one byte is dropped, so E2 41 becomes \xE2 followed by a plain A.
    text.remove_prefix(1);
  }
  return out;
}

}  // namespace tallyrn
