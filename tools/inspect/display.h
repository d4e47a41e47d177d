#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallyrn::inspect {

// The UTF-8 text of `bytes` from a module or host file, each byte as its
// code-page-437 glyph, so that no control byte reaches the output.
std::string Glyphs(std::string_view bytes);

// A path of this machine, or a text that may hold one, for display:
// well-formed UTF-8 stands as it is; each byte of a control character (C0,
// DEL or C1) and each byte outside well-formed UTF-8 (a code-page-437
// character that came from a file) is shown as its glyph.
std::string DisplayPath(std::string_view path);

// The number of characters (code points) of UTF-8 `text`.
size_t DisplayWidth(std::string_view text);

// A count with its noun, singular for 1: Count(1, "record", "records")
// is "1 record", Count(2, ...) "2 records".
std::string Count(uint64_t n, std::string_view one, std::string_view many);

// An age in milliseconds as seconds with one decimal ("10.0 s").
std::string AgeText(int64_t ms);

}  // namespace tallyrn::inspect
