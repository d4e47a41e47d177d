#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallyrn::inspect {

// The UTF-8 text of `bytes` from a module or host file, each byte as its
// code-page-437 glyph, so that no control byte reaches the output.
std::string Glyphs(std::string_view bytes);

// A path of this machine for display: well-formed UTF-8 stands as it is;
// a control byte or a byte outside well-formed UTF-8 (a code-page-437
// character that came from a file) is shown as its glyph.
std::string DisplayPath(std::string_view path);

// The number of characters (code points) of UTF-8 `text`.
size_t DisplayWidth(std::string_view text);

// An age in milliseconds as seconds with one decimal ("10.0 s").
std::string AgeText(int64_t ms);

}  // namespace tallyrn::inspect
