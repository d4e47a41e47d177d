#pragma once

// Checks of the inspector's output: text fit to show on a terminal.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tallyrn::inspect {

// Where `text` is not UTF-8 fit to show: a byte that is not part of
// well-formed UTF-8, or a control character (C0 but the line feeds that
// `line_feeds` allows, DEL, C1). Empty when it is fit.
inline std::string UnfitForDisplay(const std::string& text, bool line_feeds) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    const std::string at = "at byte " + std::to_string(i) + " of " + text;
    if (len == 0 || i + len > text.size()) return "not UTF-8 " + at;
    uint32_t code = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return "not UTF-8 " + at;
      code = (code << 6) | (c & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return "not UTF-8 " + at;
    if ((code < 0x20 && !(line_feeds && code == '\n')) || (code >= 0x7F && code < 0xA0)) {
      return "control character " + std::to_string(code) + " " + at;
    }
    i += len;
  }
  return "";
}

// Every string of `json`, keys included, fit to show.
inline void ExpectStringsFit(const nlohmann::json& json) {
  if (json.is_string()) {
    EXPECT_EQ(UnfitForDisplay(json.get<std::string>(), false), "");
  }
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      EXPECT_EQ(UnfitForDisplay(key, false), "");
      ExpectStringsFit(value);
    }
  }
  if (json.is_array()) {
    for (const nlohmann::json& value : json) ExpectStringsFit(value);
  }
}

}  // namespace tallyrn::inspect
