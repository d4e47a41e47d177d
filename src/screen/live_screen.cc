#include "screen/live_screen.h"

namespace tallyrn {

LiveScreen::LiveScreen(const RenderOptions& options) : terminal_(options.colour), options_(options) {}

void LiveScreen::ScreenChanged(const Console& console) {
  if (!terminal_.Writable()) return;
  RenderOptions now = options_;
  if (const std::optional<TerminalSize> size = terminal_.Size()) {
    now.columns = size->columns;
    now.rows = size->rows;
  }
  // A terminal that changed its size, or that was used by others while the
  // run was stopped, is drawn anew.
  bool anew = !shown_.has_value() || now != options_;
  if (terminal_.TakeContinued()) anew = true;
  options_ = now;
  terminal_.Write(RenderCells(anew ? nullptr : &*shown_, console.Cells(), options_));
  shown_ = console.Cells();
}

void LiveScreen::Finish(const ScreenCells& cells) {
  if (terminal_.Writable() && shown_.has_value()) terminal_.Write(RenderEnd(cells, options_));
  terminal_.EndQuietModes();
}

}  // namespace tallyrn
