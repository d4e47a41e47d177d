/*
 * Turns a screen's character cells into lines of text, cutting the blanks that end each row.
 */
#include "platform/transcript.h"

#include "platform/cp437.h"

namespace tallyrn {

std::string RenderTranscript(const ScreenCells& cells) {
  std::string text;
  std::string pending_rows;  // empty rows kept back until a row with text follows
  for (int row = 0; row < kScreenRows; ++row) {
    int end = kScreenColumns;
    while (end > 0) {
      uint8_t ch = cells[row * kScreenColumns + end - 1].ch;
      // A zero cell left of the row's last text still goes through Cp437Glyph.
      if (ch != ' ' && ch != 0) break;
      --end;
    }
    if (end == 0) {
      pending_rows += '\n';
      continue;
    }
    text += pending_rows;
    pending_rows.clear();
    for (int col = 0; col < end; ++col) text += Cp437Glyph(cells[row * kScreenColumns + col].ch);
    text += '\n';
  }
  // Newlines still pending are dropped, so an all-blank screen gives an empty string.
  return text;
}

}  // namespace tallyrn
