/*
 * Turns an error number and two location codes into the runtime-error line, writes it to the
 * console, and then throws RunStop with the number, the detail and that same line.
 */
#include "platform/failure.h"

#include <cstdio>

#include "platform/console.h"

namespace tallyrn {

const char* OpName(Op op) {
  switch (op) {
    case Op::kOpen: return "open";
    case Op::kCreate: return "create";
    case Op::kRead: return "read";
    case Op::kWrite: return "write";
    case Op::kSize: return "size";
    case Op::kTruncate: return "truncate";
    case Op::kSync: return "sync";
    case Op::kClose: return "close";
    case Op::kErase: return "erase";
    case Op::kChangeDirectory: return "change directory";
  }
  return "operation";
}

std::string RuntimeErrorLine(int error_number, Op op, Place place) {
  char line[64];
  // Both enums are 16 bits wide, so four hex digits hold any value: error 5 for kRead in kRoster
  // gives "Runtime error 005 at 0003:0130."
  std::snprintf(line, sizeof line, "Runtime error %03d at %04X:%04X.", error_number,
                static_cast<unsigned>(op), static_cast<unsigned>(place));
  return line;
}

void FailureStop(Console& console, int error_number, Op op, Place place, std::string detail) {
  const std::string line = RuntimeErrorLine(error_number, op, place);
  console.WritePlain(line);
  console.LineEndWithoutBreak();
  throw RunStop{error_number, std::move(detail), line};
}

}  // namespace tallyrn
