#pragma once

#include <cstdint>
#include <string>

namespace tallyrn {

// What a step of a shop's day read under its locks, just before it writes.
// A run journal keeps it, so that a step a stop interrupted can be decided
// afterwards from the files: done, not done, or no longer to be told.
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

// Told each read before the write it leads to begins, and the span of a
// rewrite before the rewrite is written.
class StepRecorder {
 public:
  virtual ~StepRecorder() = default;
  virtual void Read(const LedgerRead& read) = 0;
  virtual void Read(const MailRead& read) = 0;
  virtual void Read(const HostRead& read) = 0;
  virtual void Read(const WrittenSpan& span) = 0;
};

// What is written ahead of every change of a shared file: told just
// before each such change, it puts on the disk what it holds for the change
// and has not synced yet, so that entries written back to back cost one
// sync.
class WriteAhead {
 public:
  virtual ~WriteAhead() = default;
  virtual void BeforeChange() = 0;
};

// How a step ended. A step finished on resume, with what an interrupted run
// recorded it read, is written only when the files show it was not done.
enum class StepOutcome {
  kWritten,      // done now
  kAlreadyDone,  // the files show the interrupted run did it
  kUndecided,    // the files changed since in another way: not repeated
};

}  // namespace tallyrn
