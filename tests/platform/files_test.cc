#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tallyrn {
namespace {

TEST(FileExists, FilesButNotDirectories) {
  testing::TestContext t;
  testing::WriteBytes(t / ".hidden", "");
  testing::WriteBytes(t / "DATA" / "Shop.Cfg", "x");
  struct Case {
    const char* name;
    bool exists;
  };
  const Case cases[] = {{".hidden", true},       {"DATA\\SHOP.CFG", true}, {"data/shop.cfg", true},
                        {"DATA", false},         {"", false},              {"DATA\\NONE.CFG", false},
                        {"Q:\\SHOP.CFG", false}, {"NOWHERE\\SHOP.CFG", false}};
  for (const Case& c : cases) EXPECT_EQ(FileExists(t.files, c.name, Place::kShopConfig), c.exists) << c.name;
}

// The undo of a failed write puts the old bytes back and only then the old
// length: a file whose bytes could not go back is left as the failed write
// made it, so that the next run sees that write torn rather than a file cut
// short over a mix of old and new bytes.
TEST(UndoFailedWrite, CutsTheFileOnlyOnceItsOldBytesAreBack) {
  using testing::FsCall;
  struct Case {
    const char* story;
    std::string left;  // the file as the failed write at 4 left it
    std::string old;   // the bytes that write was to replace
    bool sync;
    bool write_back_fails;
    std::string after;
    std::vector<FsCall> calls;
  };
  const Case cases[] = {
      {"old bytes back, then the old length", "abcdXYZW12", "efgh", false, false, "abcdefgh",
       {FsCall::kWrite, FsCall::kTruncate}},
      {"the old bytes do not go back: nothing is cut", "abcdXYZW12", "efgh", false, true, "abcdXYZW12",
       {FsCall::kWrite}},
      {"synced once put back", "abcdXYZW12", "efgh", true, false, "abcdefgh",
       {FsCall::kWrite, FsCall::kTruncate, FsCall::kSync}},
      {"no old bytes: only cut", "abcdXY", "", true, false, "abcd",
       {FsCall::kTruncate, FsCall::kSync}},
  };
  for (const Case& c : cases) {
    testing::TestContext t;
    testing::WriteBytes(t / "DATA" / "MAIL1.DAT", c.left);
    OpenFile file = t.files.Open("DATA\\MAIL1.DAT", true, Place::kMail);
    if (c.write_back_fails) t.fs.faults.push_back({FsCall::kWrite, "MAIL1.DAT", ENOSPC});
    const size_t before = t.fs.numbered.size();
    t.files.UndoFailedWrite(file, 4, c.old, 4 + c.old.size(), c.sync);
    t.files.Close(file, Place::kMail);
    std::vector<FsCall> calls;
    for (size_t k = before; k + 1 < t.fs.numbered.size(); ++k) calls.push_back(t.fs.numbered[k].call);
    EXPECT_EQ(testing::ReadBytes(t / "DATA" / "MAIL1.DAT"), c.after) << c.story;
    EXPECT_EQ(calls, c.calls) << c.story;
  }
}

}  // namespace
}  // namespace tallyrn
