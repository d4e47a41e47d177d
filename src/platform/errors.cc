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
    case ETXTBSY: return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorShortWrite;
    case EIO: return direction == Direction::kRead ? kErrorShortRead : kErrorShortWrite;
    default: return err;
  }
}

std::string SystemErrorText(int err) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be `buffer`.
  return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace tallyrn
