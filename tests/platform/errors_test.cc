/*
 * Checks, row by row, how a failed call's errno becomes a runtime error number, with direction and
 * a missing directory settling the ambiguous ones.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tallyrn {
namespace {

TEST(ErrorNumberFor, Table) {
  struct Case {
    int err;
    // Decides EIO: 100 when reading, 101 when writing.
    Direction direction;
    // Decides ENOENT: 2 if just the file is absent, 3 if its directory is.
    bool directory_missing;
    int number;
  };
  // EBUSY, in the last row, keeps its errno value as the number.
  const Case cases[] = {
      {ENOENT, Direction::kOther, false, 2},  {ENOENT, Direction::kOther, true, 3},
      {ENOTDIR, Direction::kOther, false, 3}, {ENAMETOOLONG, Direction::kOther, false, 3},
      {ELOOP, Direction::kOther, false, 3},   {EMFILE, Direction::kOther, false, 4},
      {ENFILE, Direction::kOther, false, 4},  {EACCES, Direction::kOther, false, 5},
      {EPERM, Direction::kOther, false, 5},   {EROFS, Direction::kWrite, false, 5},
      {EISDIR, Direction::kOther, false, 5},  {ETXTBSY, Direction::kWrite, false, 5},
      {ENOSPC, Direction::kWrite, false, 101}, {EDQUOT, Direction::kWrite, false, 101},
      {EFBIG, Direction::kWrite, false, 101}, {EIO, Direction::kRead, false, 100},
      {EIO, Direction::kWrite, false, 101},   {EBUSY, Direction::kOther, false, EBUSY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorNumberFor(c.err, c.direction, c.directory_missing), c.number) << "errno " << c.err;
  }
}

}  // namespace
}  // namespace tallyrn
