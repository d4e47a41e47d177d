#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/context.h"

namespace tallyrn {

// What a step of a shop's day read under its locks just before it wrote.
// The run's journal keeps it, so that when a run stops in the middle of a
// step, the next run can tell from the files whether the step was done,
// was not done, or can no longer be decided.
struct LedgerRead {
  int32_t amount = 0;  // the handle's entry as found (0 for none)
  bool found = false;  // whether the ledger held an entry for the handle
};

struct MailRead {
  uint64_t size = 0;    // the mail file's length before the statement
  uint64_t offset = 0;  // where the statement goes (an end-of-file cut moves it)
};

struct HostRead {
  int32_t gold = 0;    // the first matching host record as read
  int32_t bank = 0;
  bool found = false;  // whether a record matched
};

// The span a rewrite of a shared record file writes in place: where, the
// bytes written and the bytes they replace. Kept ahead of the write, it lets
// a write torn by a power cut be put back.
struct WrittenSpan {
  uint64_t offset = 0;
  std::string now;
  std::string old;
};

// Keeps what a step needs to be decided after a stop. A step tells it what
// it read just before it begins the write that depends on that read, and a
// rewrite tells it the span it is about to write before writing it.
class StepRecorder {
 public:
  virtual ~StepRecorder() = default;
  virtual void Record(const LedgerRead& read) = 0;
  virtual void Record(const MailRead& read) = 0;
  virtual void Record(const HostRead& read) = 0;
  virtual void Record(const WrittenSpan& span) = 0;
};

// How a step meets the run's journal. `recorder` is told what the step
// reads under its locks and the span it writes, ahead of its write (none:
// nothing is journalled). `begun` is what a stopped run's journal holds of
// the step it began: what it read, and the span it told (none where it told
// none); with it the step is decided from the files (DecideResumedStep), and
// a write of it the files show torn is put back first.
template <typename Read>
struct StepJournal {
  struct Begun {
    Read read;
    std::optional<WrittenSpan> span;
  };
  StepRecorder* recorder = nullptr;
  std::optional<Begun> begun;
};

// How a step ended. A step finished on resume, with what an interrupted run
// recorded it read, is written only when the files show it was not done.
enum class StepOutcome {
  kWritten,      // done now
  kAlreadyDone,  // the files show the interrupted run did it
  kUndecided,    // the files changed since in another way: not repeated
};

// The decision for a step finished on resume, from two facts about the
// files as they are now: `done`, they show the stopped run's write of the
// step, and `as_read`, they still hold what the stopped run recorded it
// read before that write. kWritten means the step is to be written now.
// `done` is looked at first, because a write that changed nothing leaves
// the files showing both. Files that show neither were changed by another
// program since; writing over that change could pay the day twice or undo
// the other program's work, so the step is left undecided.
constexpr StepOutcome DecideResumedStep(bool done, bool as_read) {
  if (done) return StepOutcome::kAlreadyDone;
  return as_read ? StepOutcome::kWritten : StepOutcome::kUndecided;
}

}  // namespace tallyrn
