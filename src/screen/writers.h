#pragma once

#include <cstdint>

#include "base/counted_string.h"

namespace tallyrn {

class Console;

// The colour-code writers. A text's characters go straight into the cells
// from the start cell on, row by row; "@", one unexamined character, a
// background digit and a foreground digit ("0"-"9", "A"-"F") set colours
// and are not shown. Each call starts from light grey on black.

// Writes at the cursor; the cursor moves one column per character shown,
// never past column 80.
void WriteCoded(Console& console, const CountedString& text);

// Writes at the cursor, then ends the line (not for an empty text).
void WriteCodedLine(Console& console, const CountedString& text);

// Moves the cursor to column `x`, row `y` (ignored off the screen), writes
// there and ends the line (not for an empty text).
void WriteCodedAt(Console& console, uint8_t x, uint8_t y, const CountedString& text);

}  // namespace tallyrn
