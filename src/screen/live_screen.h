#pragma once

#include <optional>

#include "platform/console.h"
#include "platform/terminal.h"
#include "screen/render.h"

namespace tallyrn {

// Mirrors the console on the terminal at standard output while the run
// lasts, holding the terminal (TerminalDevice: its quiet modes and signal
// handling) while it exists. The first change draws the whole screen, each
// later one only the cells that differ, except that after a continue from
// a stop, or when the terminal's size changed, the next change draws the
// whole screen anew. A hang-up ends the drawing for good and is no error;
// any other failed write ends it too, and WriteError() keeps its errno.
// One instance at a time.
class LiveScreen : public ConsoleObserver {
 public:
  explicit LiveScreen(const RenderOptions& options);
  // As Finish() without drawing; restores the signal handling.
  ~LiveScreen() override = default;
  LiveScreen(const LiveScreen&) = delete;
  LiveScreen& operator=(const LiveScreen&) = delete;

  void ScreenChanged(const Console& console) override;

  // Leaves the terminal to the shell below the screen, if anything was
  // drawn, then discards what was typed meanwhile and restores the
  // terminal's modes.
  void Finish(const ScreenCells& cells);

  // The errno of the first write to the terminal that failed other than
  // by a hang-up; 0 when none did.
  int WriteError() const { return terminal_.WriteError(); }

 private:
  TerminalDevice terminal_;
  RenderOptions options_;
  std::optional<ScreenCells> shown_;  // what the terminal shows, once drawn
};

}  // namespace tallyrn
