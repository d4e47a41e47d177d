#include "run/run_record.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/file_system.h"

namespace tallyrn {

namespace {

// A byte that stands in a value as it is: printable ASCII, not a blank, and
// none of the bytes that quoting itself or key=value splitting gives a
// meaning.
bool PlainByte(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\' && c != '='; }

}  // namespace

RunRecord::RunRecord(Clock& clock, FileSystem& fs) : clock_(clock), fs_(fs) {}

RunRecord::~RunRecord() { Release(); }

void RunRecord::Release() {
  // Closing a file the record wrote to cannot lose a line: every line went
  // out with its own write.
  if (owns_fd_) fs_.Close(fd_);
  fd_ = -1;
  owns_fd_ = false;
}

int RunRecord::OpenFile(const std::string& path) {
  const int fd = fs_.Open(path, O_APPEND | O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return -fd;
  Release();
  fd_ = fd;
  owns_fd_ = true;
  target_ = path;
  return 0;
}

void RunRecord::UseDescriptor(int fd) {
  Release();
  fd_ = fd;
  target_ = "standard output";
}

void RunRecord::Event(std::string_view name, const Field* first, const Field* last) {
  if (fd_ < 0 || write_error_ != 0) return;
  std::string line;
  if (for_journal_) {
    line = JournalPriority(name);
  } else {
    line = clock_.Timestamp() + " ";
  }
  line += "tallyrn: ";
  line += name;
  for (const Field* field = first; field != last; ++field) {
    const auto& [key, value] = *field;
    line += ' ';
    line += key;
    line += '=';
    line += RecordValue(value);
  }
  line += '\n';
  // One write for the whole line unless it comes back short.
  const ssize_t put = fs_.Write(fd_, line.data(), line.size());
  if (put < 0 || static_cast<size_t>(put) != line.size()) {
    write_error_ = put < 0 ? static_cast<int>(-put) : EIO;
    Release();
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
  for (std::string_view warning : {"refused", "break", "missing", "undecided", "lock_broken", "lock_lost", "rerun"}) {
    if (event == warning) return "<4>";
  }
  return "";
}

std::string RecordNumber(int64_t value) { return std::to_string(value); }

void LogEvent(Context& ctx, std::string_view name, std::initializer_list<RunRecord::Field> fields) {
  if (ctx.record != nullptr) ctx.record->Event(name, fields);
}

void LogEvent(Context& ctx, std::string_view name, const std::vector<RunRecord::Field>& fields) {
  if (ctx.record != nullptr) ctx.record->Event(name, fields);
}

}  // namespace tallyrn
