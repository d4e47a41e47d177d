#pragma once

#include <optional>
#include <string_view>

namespace tallyrn {

// A terminal's size in character cells.
struct TerminalSize {
  int columns;
  int rows;
};

// The terminal at standard output, held for drawing on while the object
// lasts. While it exists and the run is the terminal's foreground job, the
// terminal echoes nothing that is typed (so the operator break's "^C" is
// the console's own) but still turns Ctrl-C into the break; a hang-up does
// not end the process. A stop (Ctrl-Z) gives the terminal its modes back
// first; on continuing, the quiet modes are set again. A hang-up (SIGHUP,
// or EIO or ENXIO from a write) ends the writing for good and is no error;
// any other failed write ends it too, and WriteError() keeps its errno.
// One instance at a time.
class TerminalDevice {
 public:
  // Catches the hang-up, stop, continue and fatal signals and sets the
  // quiet modes. `reset_colour_on_fatal`: a fatal signal also sends the
  // terminal an attribute reset before the process ends.
  explicit TerminalDevice(bool reset_colour_on_fatal);
  // As EndQuietModes(); restores the signal handling.
  ~TerminalDevice();
  TerminalDevice(const TerminalDevice&) = delete;
  TerminalDevice& operator=(const TerminalDevice&) = delete;

  // The terminal's present size, or nothing when it tells none.
  std::optional<TerminalSize> Size() const;

  // Whether the run was continued after a stop since the last call: the
  // terminal, used by others meanwhile, may show anything. Clears that.
  bool TakeContinued();

  // Writes all of `bytes`, unless the writing has ended or ends meanwhile.
  // Waits while the terminal takes no more.
  void Write(std::string_view bytes);

  // Whether writes still go to the terminal: it has not hung up and no
  // write has failed.
  bool Writable() const;

  // The errno of the first write to the terminal that failed other than
  // by a hang-up; 0 when none did.
  int WriteError() const { return write_error_; }

  // Discards what was typed meanwhile and gives the terminal its own modes
  // back, for good.
  void EndQuietModes();

 private:
  bool hung_up_ = false;
  int write_error_ = 0;
};

}  // namespace tallyrn
