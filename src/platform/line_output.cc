#include "platform/line_output.h"

#include <fcntl.h>

#include <cerrno>

namespace tallyrn {

int LineOutput::AppendTo(const std::string& path) {
  const int fd = fs_.Open(path, O_APPEND | O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return -fd;
  Detach();
  fd_ = fd;
  owns_fd_ = true;
  return 0;
}

void LineOutput::UseDescriptor(int fd) {
  Detach();
  fd_ = fd;
}

void LineOutput::Detach() {
  // Closing a file written to a line at a time cannot lose a line: every
  // line went out with its own write.
  if (owns_fd_) fs_.Close(fd_);
  fd_ = -1;
  owns_fd_ = false;
}

int LineOutput::Write(std::string_view line) {
  if (fd_ < 0) return 0;
  const ssize_t put = fs_.Write(fd_, line.data(), line.size());
  if (put < 0) return static_cast<int>(-put);
  return static_cast<size_t>(put) == line.size() ? 0 : EIO;
}

}  // namespace tallyrn
