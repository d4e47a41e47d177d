#pragma once

#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/environment.h"

namespace tallyrn {

// The characters a terminal shows.
enum class Charset {
  kUtf8,   // the glyphs in UTF-8
  kCp437,  // code page 437 itself: the glyphs as their bytes
  kAscii,  // printable ASCII only: stand-ins for the glyphs
};

// How the screen is drawn on a terminal.
struct RenderOptions {
  Charset charset = Charset::kUtf8;
  bool colour = true;  // false: no colour sequences at all
  int columns = kScreenColumns;  // the terminal's size: what lies beyond it
  int rows = kScreenRows;        // is not drawn
  friend bool operator==(const RenderOptions&, const RenderOptions&) = default;
};

// The bytes that turn a terminal showing `before` into one showing `after`:
// only the cells that differ, or, when `before` is null, the whole cleared
// screen. Assumes nothing of the terminal's cursor or colours on entry.
// Never writes the terminal's bottom-right cell (some terminals scroll
// then), and no cell ever sends a control byte.
std::string RenderCells(const ScreenCells* before, const ScreenCells& after,
                        const RenderOptions& options);

// The bytes that leave a drawn screen to the shell: attributes reset and
// the cursor at column 1 of the line below the last row that holds text
// (row 1 when none does).
std::string RenderEnd(const ScreenCells& cells, const RenderOptions& options);

// How to draw on standard output, or nothing when it is no terminal to draw
// on: not a terminal, TERM unset, empty or "dumb". The charset is
// TALLYRN_CHARSET when it names one ("utf-8", "cp437" or "ascii", in any
// case; another value counts as unset), else the locale's codeset (LC_ALL,
// LC_CTYPE, LANG: the first set): UTF-8 for UTF-8, code page 437 for
// CP437 or IBM437, ASCII for any other or none. The size is left at 80x25
// for the caller to measure.
std::optional<RenderOptions> DetectTerminal(const Environment& env, bool stdout_is_terminal);

}  // namespace tallyrn
