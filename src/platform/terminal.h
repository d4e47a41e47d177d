#pragma once

#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/environment.h"

namespace tallyrn {

// How the screen is drawn on a terminal.
struct RenderOptions {
  bool utf8 = true;    // glyphs in UTF-8; otherwise as code-page-437 bytes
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
// on: not a terminal, TERM unset, empty or "dumb". The size is left at
// 80x25 for the caller to measure.
std::optional<RenderOptions> DetectTerminal(const Environment& env, bool stdout_is_terminal);

// Mirrors the console on the terminal at standard output while the run
// lasts. While it exists, the terminal does not echo control characters
// (so the operator break's "^C" is the console's own) and a hang-up does
// not end the process. A write error or hang-up ends the drawing for good;
// the run goes on. One instance at a time.
class LiveScreen : public ConsoleObserver {
 public:
  explicit LiveScreen(const RenderOptions& options);
  // Restores the terminal's modes and the hang-up handling.
  ~LiveScreen() override;
  LiveScreen(const LiveScreen&) = delete;
  LiveScreen& operator=(const LiveScreen&) = delete;

  void ScreenChanged(const Console& console) override;

  // Leaves the terminal to the shell below the screen, if anything was
  // drawn, and restores the terminal's modes.
  void Finish(const ScreenCells& cells);

 private:
  // Writes all of `bytes`; on failure the drawing ends.
  void Send(const std::string& bytes);
  bool Drawing() const;

  RenderOptions options_;
  std::optional<ScreenCells> shown_;  // what the terminal shows, once drawn
  bool failed_ = false;
};

}  // namespace tallyrn
