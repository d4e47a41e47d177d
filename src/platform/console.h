#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tallyrn {

class BreakSource;
class Console;

// One cell of the text screen: a code-page-437 character and an attribute
// (background * 16 + foreground).
struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;
inline constexpr int kScreenCells = kScreenColumns * kScreenRows;
using ScreenCells = std::array<Cell, kScreenCells>;

// The console tells its observer after every writer call and every line
// end, so that a live view can show what changed.
class ConsoleObserver {
 public:
  virtual ~ConsoleObserver() = default;
  virtual void ScreenChanged(const Console& console) = 0;
};

// The 80x25 colour text screen held in memory: cells, a cursor (column and
// row from 1), the text attribute used for clearing and plain output.
class Console {
 public:
  explicit Console(BreakSource& operator_break);

  int WhereX() const { return x_; }
  int WhereY() const { return y_; }
  // Moves the cursor; a position off the screen is ignored.
  void GotoXY(int x, int y);

  void SetTextAttr(uint8_t attr) { text_attr_ = attr; }

  // Fills the screen with blanks in the text attribute and puts the cursor
  // at column 1, row 1.
  void ClearScreen();

  // Ends the line: column 1 of the next row, or on the last row the screen
  // moves up one row. A pending operator break takes effect here (unless
  // held): input is discarded, "^C" (for a break a key raised) and a line
  // end are shown and the run stops with exit code 255.
  void LineEnd();
  // A line end that does not look at the break: the failure stop ends its
  // line with it.
  void LineEndWithoutBreak();

  // While held, a break waits for the first line end after the release, so
  // that a shop's day is never left half written. A hold begins loose:
  // until the day's first change of a shared file (FirmUpBreakHold), a
  // lock wait takes the break (TakeBreakInWait), so that neither an
  // operator nor a signal waits out another program's lock for a day that
  // has changed nothing.
  void HoldBreak(bool hold) {
    break_held_ = hold;
    break_firm_ = false;
  }
  void FirmUpBreakHold() { break_firm_ = true; }
  // A pending break that is not held takes effect here, as at a line end.
  void TakePendingBreak();
  // The same for a wait that holds no lock file: a pending break takes
  // effect unless a day that has begun to change files holds it.
  void TakeBreakInWait();

  // Plain console output at the cursor in the text attribute, wrapping at
  // column 80 like line output does. Bytes are shown as glyphs.
  void WritePlain(std::string_view text);

  // Stores a character and attribute into cell `index` (0 to 1999);
  // indices beyond the screen are dropped.
  void PutCell(int index, uint8_t ch, uint8_t attr);

  const Cell& At(int column, int row) const { return cells_[(row - 1) * kScreenColumns + column - 1]; }
  const ScreenCells& Cells() const { return cells_; }

  void SetObserver(ConsoleObserver* observer) { observer_ = observer; }
  // Tells the observer that the cells or the cursor changed.
  void Changed();

 private:
  void ScrollOrNextRow();

  BreakSource& break_;
  ScreenCells cells_{};
  int x_ = 1;
  int y_ = 1;
  uint8_t text_attr_ = 0x07;
  // Shows "^C" (for a break a key raised) and a line end, and stops the
  // run with exit code 255.
  [[noreturn]] void StopForBreak();

  bool break_held_ = false;
  bool break_firm_ = false;
  ConsoleObserver* observer_ = nullptr;
};

}  // namespace tallyrn
