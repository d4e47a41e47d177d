#pragma once

#include <cstdint>
#include <string>

namespace tallyrn {

class Console;

// Thrown to end the run; caught only by the program's entry, which returns
// `exit_code` and prints `detail` (when not empty) on standard error after
// the screen is finished.
struct RunStop {
  int exit_code;
  std::string detail;
  std::string line;  // the "Runtime error" line of a failure stop
};

// The first group of a failure-stop location: the operation that failed.
enum class Op : uint16_t {
  kOpen = 0x0001,
  kCreate = 0x0002,
  kRead = 0x0003,
  kWrite = 0x0004,
  kSize = 0x0005,
  kTruncate = 0x0006,
  kSync = 0x0007,
  kClose = 0x0008,
  kErase = 0x0009,
  kChangeDirectory = 0x000B,
};

// The second group of a failure-stop location: the place in the program. The
// README lists them for system operators.
enum class Place : uint16_t {
  kStartDirectory = 0x0100,
  kDailyGuard = 0x0110,
  kShopConfig = 0x0120,
  kRoster = 0x0130,
  kRosterWriteBack = 0x0131,
  kJournal = 0x0140,
  kRunRecord = 0x0150,
  kRunLock = 0x0160,
  kHostFind = 0x0200,
  kHostSave = 0x0210,
  kMail = 0x0220,
  kDebtLedger = 0x0300,
  kLockTake = 0x0400,
  kLockBreak = 0x0401,
  kLockRelease = 0x0402,
  kTempRemove = 0x0403,
  kConsole = 0x0500,
};

// The name of an operation for the detail line ("open", "read", ...).
const char* OpName(Op op);

// "Runtime error NNN at XXXX:XXXX." for the given failure.
std::string RuntimeErrorLine(int error_number, Op op, Place place);

// The failure stop: writes the runtime-error line through the console's
// line output and ends the run with `error_number` as exit code.
[[noreturn]] void FailureStop(Console& console, int error_number, Op op, Place place,
                              std::string detail);

}  // namespace tallyrn
