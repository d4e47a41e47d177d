#pragma once

#include <string>

#include "platform/console.h"

namespace tallyrn {

// The screen as UTF-8 text: one line per row ending in LF, each byte as
// its code-page-437 glyph, trailing blanks removed, trailing empty rows
// left out.
std::string RenderTranscript(const ScreenCells& cells);

// The last row (from 1) that holds a character other than a blank; 0 when
// none does. The rows below it are what the transcript leaves out.
int LastRowInUse(const ScreenCells& cells);

}  // namespace tallyrn
