#include "run/run_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/context.h"

namespace tallyrn {

namespace {

// A byte that stands in a value as it is: printable ASCII, not a blank, and
// none of the bytes that quoting itself or key=value splitting gives a
// meaning.
bool PlainByte(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\' && c != '='; }

// Writes all of `text` with as few write(2) calls as the descriptor allows:
// one for a whole line unless a write comes back short. Returns 0, or the
// errno of the write that failed.
int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

RunRecord::RunRecord(Clock& clock) : clock_(clock) {}

RunRecord::~RunRecord() { Release(); }

void RunRecord::Release() {
  // Closing a file the record wrote to cannot lose a line: every line went
  // out with its own write.
  if (owns_fd_) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
}

int RunRecord::OpenFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  Release();
  fd_ = fd;
  owns_fd_ = true;
  return 0;
}

void RunRecord::UseDescriptor(int fd) {
  Release();
  fd_ = fd;
}

void RunRecord::Event(std::string_view name, const Field* first, const Field* last) {
  if (fd_ < 0 || write_error_ != 0) return;
  std::string line = clock_.Timestamp();
  line += " tallyrn: ";
  line += name;
  for (const Field* field = first; field != last; ++field) {
    const auto& [key, value] = *field;
    line += ' ';
    line += key;
    line += '=';
    line += RecordValue(value);
  }
  line += '\n';
  if (int error = WriteAll(fd_, line); error != 0) {
    write_error_ = error;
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
    } else if (c >= 0x21 && c <= 0x7E) {
      quoted += static_cast<char>(c);
    } else {
      // A blank too, so that a quoted value stays one blank-separated field.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
      quoted += escaped;
    }
  }
  quoted += '"';
  return quoted;
}

std::string RecordNumber(int64_t value) { return std::to_string(value); }

void LogEvent(Context& ctx, std::string_view name, std::initializer_list<RunRecord::Field> fields) {
  if (ctx.record != nullptr) ctx.record->Event(name, fields);
}

void LogEvent(Context& ctx, std::string_view name, const std::vector<RunRecord::Field>& fields) {
  if (ctx.record != nullptr) ctx.record->Event(name, fields);
}

}  // namespace tallyrn
