/*
 * Keeps the text screen in memory and tells the observer when it changes. Plain output and line
 * ends share one routine for moving down or scrolling. Line ends and waits also poll the break
 * source, and a break that takes effect leaves by throwing RunStop.
 */
#include "platform/console.h"

#include <algorithm>

#include "platform/failure.h"
#include "platform/operator_break.h"

namespace tallyrn {

Console::Console(BreakSource& operator_break) : break_(operator_break) {}

void Console::GotoXY(int x, int y) {
  if (x < 1 || x > kScreenColumns || y < 1 || y > kScreenRows) return;
  x_ = x;
  y_ = y;
}

void Console::ClearScreen() {
  cells_.fill(Cell{' ', text_attr_});
  x_ = 1;
  y_ = 1;
  Changed();
}

void Console::ScrollOrNextRow() {
  x_ = 1;
  if (y_ < kScreenRows) {
    ++y_;
    return;
  }
  std::copy(cells_.begin() + kScreenColumns, cells_.end(), cells_.begin());
  std::fill(cells_.end() - kScreenColumns, cells_.end(), Cell{' ', text_attr_});
}

void Console::LineEnd() {
  TakePendingBreak();
  LineEndWithoutBreak();
}

void Console::TakePendingBreak() {
  if (break_held_ || !break_.Pending()) return;
  StopForBreak();
}

void Console::TakeBreakInWait() {
  if ((break_held_ && break_firm_) || !break_.Pending()) return;
  StopForBreak();
}

void Console::StopForBreak() {
  break_.DiscardInput();
  if (break_.FromKey()) WritePlain("^C");
  // LineEnd here would look at the break again and could re-enter this method.
  LineEndWithoutBreak();
  throw RunStop{255, "", ""};
}

void Console::LineEndWithoutBreak() {
  ScrollOrNextRow();
  Changed();
}

void Console::WritePlain(std::string_view text) {
  for (char c : text) {
    PutCell((y_ - 1) * kScreenColumns + x_ - 1, static_cast<uint8_t>(c), text_attr_);
    // Wrapping right after column 80 keeps x_ within 1 to 80, so the index above stays in range:
    // column 80 of row 25 is cell 1999.
    if (x_ == kScreenColumns) {
      ScrollOrNextRow();
    } else {
      ++x_;
    }
  }
  Changed();
}

void Console::PutCell(int index, uint8_t ch, uint8_t attr) {
  if (index < 0 || index >= kScreenCells) return;
  cells_[index] = Cell{ch, attr};
}

void Console::Changed() {
  if (observer_ != nullptr) observer_->ScreenChanged(*this);
}

}  // namespace tallyrn
