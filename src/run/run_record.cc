#include "run/run_record.h"

#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/safe_text.h"

namespace tallyrn {

namespace {

// A byte that stands in a value as it is: printable ASCII, not a blank, and
// none of the bytes that quoting itself or key=value splitting gives a
// meaning.
bool PlainByte(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\' && c != '='; }

}  // namespace

RunRecord::RunRecord(Clock& clock, FileSystem& fs) : clock_(clock), out_(fs), copy_(fs) {}

int RunRecord::OpenFile(const std::string& path) {
  if (const int err = out_.AppendTo(path); err != 0) return err;
  kept_ = true;
  target_ = path;
  return 0;
}

void RunRecord::UseDescriptor(int fd) {
  out_.UseDescriptor(fd);
  kept_ = true;
  target_ = "standard output";
}

std::string RunRecord::Where() const {
  if (!kept_) return "no run record (--log FILE keeps one)";
  if (target_ != "standard output") return "record in " + EscapeUnsafeBytes(target_);
  return for_journal_ ? "record in the systemd journal" : "record on standard output";
}

void RunRecord::Event(std::string_view name, const Field* first, const Field* last) {
  const std::string_view priority = JournalPriority(name);
  const bool copied = copy_.Attached() && !priority.empty();
  if ((!out_.Attached() || write_error_ != 0) && !copied) return;
  std::string body = "tallyrn: ";
  body += name;
  for (const Field* field = first; field != last; ++field) {
    const auto& [key, value] = *field;
    body += ' ';
    body += key;
    body += '=';
    body += RecordValue(value);
  }
  // Last, so that a line reads from its event on as it always did.
  body += " pid=" + RecordNumber(pid_) + "\n";
  if (copied) {
    const std::string line = std::string(priority) + body;
    if (copy_.Write(line) != 0) copy_.Detach();
  }
  if (!out_.Attached() || write_error_ != 0) return;
  const std::string line = (for_journal_ ? std::string(priority) : clock_.Timestamp() + " ") + body;
  // One write for the whole line unless it comes back short.
  if (const int err = out_.Write(line); err != 0) {
    write_error_ = err;
    out_.Detach();
  }
}

std::string RecordValue(std::string_view value) {
  bool plain = !value.empty();
  for (unsigned char c : value) plain = plain && PlainByte(c);
  if (plain) return std::string(value);
  std::string quoted = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      quoted += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
      quoted += escaped;
    }
  }
  quoted += '"';
  return quoted;
}

std::string_view JournalPriority(std::string_view event) {
  if (event == "failure") return "<3>";
  // Every event of the run lock and the lock files is one: another run met,
  // watched, broken or lost.
  if (event.substr(0, 5) == "lock_") return "<4>";
  for (std::string_view warning : {"refused", "break", "missing", "undecided", "rerun"}) {
    if (event == warning) return "<4>";
  }
  return "";
}

std::string RecordNumber(int64_t value) { return std::to_string(value); }

void LogOtherSpellings(RunContext& ctx, const std::string& name) {
  if (ctx.record == nullptr || !ctx.record->Active()) return;
  const auto spellings = ctx.files.SpellingsOf(name);
  if (!spellings.has_value() || spellings->second.empty()) return;
  std::string paths = spellings->first;
  for (const std::string& other : spellings->second) paths += "," + other;
  LogEvent(ctx, "spellings", {{"name", name}, {"paths", paths}});
}

void LogEvent(RunContext& ctx, std::string_view name, std::initializer_list<RunRecord::Field> fields) {
  if (ctx.record != nullptr) ctx.record->Event(name, fields);
}

void LogEvent(RunContext& ctx, std::string_view name, const std::vector<RunRecord::Field>& fields) {
  if (ctx.record != nullptr) ctx.record->Event(name, fields);
}

}  // namespace tallyrn
