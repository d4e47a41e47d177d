#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace tallyrn {

int ErrorNumberFor(int err, Direction direction, bool directory_missing) {
  switch (err) {
    case ENOENT: return directory_missing ? kErrorPathNotFound : kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENXIO:  // a socket or a device without its driver in a file's place
    case ETXTBSY: return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorShortWrite;
    case EIO: return direction == Direction::kRead ? kErrorShortRead : kErrorShortWrite;
    default:
      // 1, 64, 75 and 255 mean a refusal, a usage error, another run under
      // way and a break: an errno with one of those numbers (75 is
      // EOVERFLOW) is told by its direction instead.
      if (err == 1 || err == 64 || err == 75 || err == 255) return direction == Direction::kRead ? kErrorShortRead : kErrorShortWrite;
      return err;
  }
}

std::string SystemErrorText(int err) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be `buffer`.
  return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace tallyrn
