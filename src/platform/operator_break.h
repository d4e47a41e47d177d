#pragma once

namespace tallyrn {

// The operator's break (Ctrl-C, or SIGTERM or a hang-up from a scheduler). The console
// asks at each line end whether one is pending.
class BreakSource {
 public:
  virtual ~BreakSource() = default;
  virtual bool Pending() = 0;
  // Whether the pending break was raised by a key (Ctrl-C on the terminal),
  // whose "^C" the console shows; a scheduler's signal raises none.
  virtual bool FromKey() = 0;
  // Throws away keyboard input that has not been read.
  virtual void DiscardInput() = 0;
};

// SIGINT, SIGTERM and SIGHUP (when not ignored) set a flag that Pending()
// reports; a SIGINT the terminal sent for its interrupt key is FromKey().
class SignalBreakSource : public BreakSource {
 public:
  // Installs the handlers; the destructor restores the previous ones.
  SignalBreakSource();
  ~SignalBreakSource() override;
  SignalBreakSource(const SignalBreakSource&) = delete;
  SignalBreakSource& operator=(const SignalBreakSource&) = delete;

  bool Pending() override;
  bool FromKey() override;
  void DiscardInput() override;
};

}  // namespace tallyrn
