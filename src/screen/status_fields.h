#pragma once

#include <cstdint>

#include "base/counted_string.h"

namespace tallyrn {

class Console;

// The status screen's value column: values stand from column 17 of their row.
inline constexpr uint8_t kValueColumn = 17;

// The text written at kValueColumn for `value`: "@X0A", then the value
// padded with blanks to 62 characters, so that it covers any shorter value
// written before it. It is one counted string, so it is cut at 255.
CountedString ValueLine(const CountedString& value);

// Writes `stage` (a colour-coded text padded to cover the one before) as the
// stage of the current record, at column 11 of row 11.
void ShowStage(Console& console, const CountedString& stage);

}  // namespace tallyrn
