#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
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

// On a share that keeps an open file from being removed or renamed (SMB),
// whatever takes a name from a file, or gives up on one just opened, has
// closed it first: the file's name can then go.
TEST(FilesOnAShareThatHoldsOpenFiles, NoNameIsKeptByAFileLeftOpen) {
  struct Case {
    const char* story;
    std::function<void(testing::TestContext&, const std::string& path)> act;
    bool erased_by_the_act;
  };
  const Case cases[] = {
      {"a file discarded while open",
       [](testing::TestContext& t, const std::string& path) {
         OpenFile file = t.files.OpenAt("DATA\\X.DAT", path, true, Place::kRunLock);
         EXPECT_TRUE(t.files.Discard(file, Place::kRunLock));
       },
       true},
      {"a file placed under another name while open",
       [](testing::TestContext& t, const std::string& path) {
         OpenFile file = t.files.OpenAt("DATA\\X.DAT", path, true, Place::kRunLock);
         EXPECT_EQ(t.files.PlaceExclusive(file, "DATA\\Y.DAT", Place::kRunLock), Placing::kPlaced);
       },
       false},
      {"an open given up when the file's status cannot be had",
       [](testing::TestContext& t, const std::string& path) {
         t.fs.fail_at = t.fs.calls + 2;  // the look at the file just opened
         EXPECT_FALSE(t.files.TryOpenWithoutLinkAt("DATA\\X.DAT", path, true, Place::kRunLock).ok());
       },
       false},
  };
  for (const Case& c : cases) {
    testing::TestContext t;
    t.fs.share.busy_while_open = true;
    testing::WriteBytes(t / "DATA" / "X.DAT", "x");
    const std::string path = (t / "DATA" / "X.DAT").string();
    c.act(t, path);
    if (!c.erased_by_the_act) {
      EXPECT_TRUE(t.files.ErasePathIfPresent("DATA\\X.DAT", path, Place::kRunLock)) << c.story;
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << c.story;
  }
}

}  // namespace
}  // namespace tallyrn
