#include "screen/writers.h"

#include "platform/console.h"

namespace tallyrn {
namespace {

// The value of a colour digit, or -1 when the character is none.
int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class CursorRule { kFollow, kStay };

// Puts the shown characters of `text` into the cells from the cursor's
// cell on.
void PutText(Console& console, const CountedString& text, CursorRule rule) {
  const int start = (console.WhereY() - 1) * kScreenColumns + (console.WhereX() - 1);
  int foreground = 7;
  int background = 0;
  int shown = 0;
  for (size_t i = 0; i < text.length(); ++i) {
    if (text.at(i) == '@') {
      // A code that runs past the text's end reads nothing beyond it.
      if (i + 2 < text.length() && DigitValue(text.at(i + 2)) >= 0) background = DigitValue(text.at(i + 2));
      if (i + 3 < text.length() && DigitValue(text.at(i + 3)) >= 0) foreground = DigitValue(text.at(i + 3));
      i += 3;
      continue;
    }
    console.PutCell(start + shown, text.at(i), static_cast<uint8_t>(background * 16 + foreground));
    ++shown;
    if (rule == CursorRule::kFollow) console.GotoXY(console.WhereX() + 1, console.WhereY());
  }
}

}  // namespace

void WriteCoded(Console& console, const CountedString& text) {
  if (text.empty()) return;
  PutText(console, text, CursorRule::kFollow);
  console.Changed();
}

void WriteCodedLine(Console& console, const CountedString& text) {
  if (text.empty()) return;
  PutText(console, text, CursorRule::kStay);
  console.Changed();
  console.LineEnd();
}

void WriteCodedAt(Console& console, uint8_t x, uint8_t y, const CountedString& text) {
  console.GotoXY(x, y);
  WriteCodedLine(console, text);
}

}  // namespace tallyrn
