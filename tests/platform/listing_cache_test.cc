#include "platform/listing_cache.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "platform/environment.h"
#include "platform/names.h"
#include "support/faulty_file_system.h"
#include "support/module.h"

namespace tallyrn {
namespace {

using testing::WriteBytes;

// A host directory of many mail files, looked up through the cache over a
// file system that counts the scans reaching it.
class ListingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "HOST");
    for (int i = 0; i < 300; ++i) WriteBytes(dir / "HOST" / ("Mail" + std::to_string(i) + ".DAT"), "");
    WriteBytes(dir / "HOST" / "player.dat", "");
  }

  std::string Map(const std::string& name) { return MapSystemName(name, dir.path().string(), env, cache).path; }
  int Scans() const { return static_cast<int>(std::count(inner.listed.begin(), inner.listed.end(), true)); }

  // Counts the directory scans that reach the file system.
  struct Counting : testing::FaultyFileSystem {
    std::vector<bool> listed;
    int ListDirectory(const std::string& d, std::vector<std::string>* names) override {
      listed.push_back(true);
      return FaultyFileSystem::ListDirectory(d, names);
    }
    int ListMatchesIgnoringCase(const std::string& d, const std::string& n, std::vector<std::string>* f) override {
      listed.push_back(true);
      return FaultyFileSystem::ListMatchesIgnoringCase(d, n, f);
    }
  };

  testing::TempDir dir;
  Environment env;
  Counting inner;
  CachingFileSystem cache{inner};
};

TEST_F(ListingCacheTest, EachDirectoryIsScannedOnceAndLookupsFollowItsChanges) {
  const std::string host = (dir / "HOST").string();
  EXPECT_EQ(Map("host\\PLAYER.DAT"), host + "/player.dat");
  EXPECT_EQ(Map("host\\mail7.dat"), host + "/Mail7.DAT");
  EXPECT_EQ(Map("host\\Mail300.DAT"), host + "/Mail300.DAT");  // not there: as given
  const int scans = Scans();
  EXPECT_EQ(scans, 2);  // the module's directory and HOST, each once

  // Changes by another program are seen at the next lookup, unscanned.
  WriteBytes(dir / "HOST" / "PLAYER.DAT", "");
  EXPECT_EQ(Map("host\\player.dat"), host + "/PLAYER.DAT");
  std::filesystem::remove(dir / "HOST" / "PLAYER.DAT");
  std::filesystem::rename(dir / "HOST" / "Mail7.DAT", dir / "HOST" / "MAIL7.DAT");
  EXPECT_EQ(Map("host\\player.dat"), host + "/player.dat");
  EXPECT_EQ(Map("host\\Mail7.DAT"), host + "/MAIL7.DAT");
  // And the run's own, through the seam.
  ASSERT_GE(cache.Open(host + "/Mail300.DAT", O_CREAT | O_WRONLY, 0644), 0);
  std::vector<std::string> found;
  cache.Refresh();
  ASSERT_EQ(cache.ListMatchesIgnoringCase(host, "MAIL300.dat", &found), 0);
  EXPECT_EQ(found, std::vector<std::string>{"Mail300.DAT"});
  EXPECT_EQ(Scans(), scans);
}

TEST_F(ListingCacheTest, WaitForChangeEndsWithAnEventOfAKeptDirectory) {
  using Wait = KeptListings::Wait;
  const std::string host = (dir / "HOST").string();
  EXPECT_EQ(cache.WaitForChange(host, 0), Wait::kUnwatched);  // not listed yet
  Map("host\\player.dat");
  cache.Refresh();
  EXPECT_EQ(cache.WaitForChange(host, 0), Wait::kTimedOut);
  std::filesystem::remove(dir / "HOST" / "Mail7.DAT");  // another program's release
  EXPECT_EQ(cache.WaitForChange(host, 0), Wait::kChanged);
  cache.Refresh();
  EXPECT_EQ(cache.WaitForChange(host, 0), Wait::kTimedOut);
  EXPECT_EQ(inner.Listings(), nullptr);  // the plain file system keeps none: its users poll
}

TEST_F(ListingCacheTest, ADirectoryReplacedIsScannedAgain) {
  const std::string host = (dir / "HOST").string();
  EXPECT_EQ(Map("host\\Player.Dat"), host + "/player.dat");
  std::filesystem::rename(dir / "HOST", dir / "OLD");
  std::filesystem::create_directory(dir / "HOST");
  WriteBytes(dir / "HOST" / "Player.DAT", "");
  EXPECT_EQ(Map("host\\Player.Dat"), host + "/Player.DAT");
}

std::string Upper(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// One directory reached by several spellings of its path: each lookup,
// whichever spelling it takes, sees the changes made since, as a scan
// would.
TEST_F(ListingCacheTest, EverySpellingOfADirectorysPathSeesItsChanges) {
  std::filesystem::create_directory(dir / "OTHER");
  std::filesystem::create_directory_symlink(dir / "HOST", dir / "LINK");
  const std::string host = (dir / "HOST").string();
  const std::string root = dir.path().string();
  const std::vector<std::string> spellings = {host,          host + "/",         host + "//",   host + "/.",
                                              root + "/./HOST", root + "/OTHER/../HOST", root + "/LINK", root + "/LINK/"};
  int created = 0;
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    env.vars["TALLYRN_DRIVE_G"] = spelling;
    const std::string mail = "Mail" + std::to_string(1000 + created++) + ".DAT";
    const std::string theirs = Upper(mail);
    // Both spellings looked up before the change, so that each is listed.
    Map("host\\" + mail);
    MapSystemName("G:\\" + mail, root, env, cache);
    WriteBytes(dir / "HOST" / theirs, "");  // another program's, in its spelling
    EXPECT_EQ(Map("host\\" + mail), host + "/" + theirs);
    const std::string via = MapSystemName("G:\\" + mail, root, env, cache).path;
    EXPECT_EQ(std::filesystem::path(via).filename(), theirs);
  }
}

// The path leads to another directory than it did (a parent replaced, a
// symbolic link repointed): the lookup answers for the directory it leads
// to now.
TEST_F(ListingCacheTest, APathThatLeadsElsewhereIsAnsweredForWhereItLeads) {
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir / "A" / "HOST");
  std::filesystem::create_directories(dir / "B" / "HOST");
  WriteBytes(dir / "B" / "HOST" / "PLAYER.DAX", "");
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a symbolic link repointed",
       [&] {
         std::filesystem::remove(dir / "GAME");
         std::filesystem::create_directory_symlink(dir / "B", dir / "GAME");
       }},
      {"the parent replaced",
       [&] {
         std::filesystem::remove(dir / "GAME");
         std::filesystem::create_directory(dir / "GAME");
         std::filesystem::rename(dir / "B" / "HOST", dir / "GAME" / "HOST");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "GAME");
    if (!std::filesystem::exists(dir / "B" / "HOST")) {
      std::filesystem::create_directories(dir / "B" / "HOST");
      WriteBytes(dir / "B" / "HOST" / "PLAYER.DAX", "");
    }
    std::filesystem::create_directory_symlink(dir / "A", dir / "GAME");
    env.vars["TALLYRN_DRIVE_G"] = root + "/GAME";
    EXPECT_EQ(MapSystemName("G:\\HOST\\player.dax", root, env, cache).path, root + "/GAME/HOST/player.dax");
    c.change();
    EXPECT_EQ(MapSystemName("G:\\HOST\\player.dax", root, env, cache).path, root + "/GAME/HOST/PLAYER.DAX");
  }
}

// The directories on the way are answered as the path last led; where
// that spelling no longer leads anywhere, the path is looked up afresh.
TEST_F(ListingCacheTest, APathRepointedToAnotherSpellingIsLookedUpAfresh) {
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir / "A" / "host");
  std::filesystem::create_directories(dir / "B" / "HOST");
  WriteBytes(dir / "B" / "HOST" / "PLAYER.DAX", "");
  std::filesystem::create_directory_symlink(dir / "A", dir / "GAME");
  env.vars["TALLYRN_DRIVE_G"] = root + "/GAME";
  EXPECT_EQ(MapSystemName("G:\\HOST\\player.dax", root, env, cache).path, root + "/GAME/host/player.dax");
  std::filesystem::remove(dir / "GAME");
  std::filesystem::create_directory_symlink(dir / "B", dir / "GAME");
  EXPECT_EQ(MapSystemName("G:\\HOST\\player.dax", root, env, cache).path, root + "/GAME/HOST/PLAYER.DAX");
}

TEST_F(ListingCacheTest, ListingThatCannotBeReadFailsTheLookup) {
  inner.FailOn(testing::FsCall::kList, "HOST", EIO);
  MappedName m = MapSystemName("host\\player.dat", dir.path().string(), env, cache);
  EXPECT_EQ(m.error, 100);
  EXPECT_TRUE(m.lookup_failed);
}

TEST(IsLocalFileSystem, OnlyKnownLocalFileSystemsKeepListings) {
  // ext4, tmpfs, XFS, Btrfs, F2FS, ZFS.
  for (long type : {0xEF53L, 0x01021994L, 0x58465342L, 0x9123683EL, 0xF2F52010L, 0x2FC12FC1L}) {
    EXPECT_TRUE(IsLocalFileSystem(type)) << std::hex << type;
  }
  // NFS, SMB, CIFS, SMB2, FUSE, GFS2, OCFS2, Lustre, vboxsf, virtiofs,
  // overlay, and one nobody knows.
  for (long type : {0x6969L, 0x517BL, 0xFF534D42L, 0xFE534D42L, 0x65735546L, 0x01161970L, 0x7461636FL, 0x0BD00BD0L,
                    0x786F4256L, 0x6A656A63L, 0x794C7630L, 0x12345678L}) {
    EXPECT_FALSE(IsLocalFileSystem(type)) << std::hex << type;
  }
}

// A descriptor's marks prove the file unchanged only while nothing touched
// it: marked again (its watch known from the first mark), a change by
// anyone shows; and a descriptor closed and its number reused for another
// file takes that file's marks, not the first one's.
TEST_F(ListingCacheTest, MarksOfAnOpenFileShowEveryChange) {
  struct Case {
    const char* what;
    std::function<int(int fd)> meanwhile;  // returns the descriptor marked again
    bool same_mark;
  };
  const std::string file = (dir / "HOST" / "player.dat").string();
  const std::string other = (dir / "HOST" / "Mail1.DAT").string();
  const Case cases[] = {
      {"nothing", [](int fd) { return fd; }, true},
      {"written through another descriptor",
       [&](int fd) {
         WriteBytes(file, "changed");
         return fd;
       },
       false},
      {"closed, and the number reused for another file",
       [&](int fd) {
         cache.Close(fd);
         const int again = cache.Open(other, O_RDONLY, 0);
         EXPECT_EQ(again, fd) << "the number was not reused";
         return again;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(file, "records");
    const int fd = cache.Open(file, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    const uint64_t first = cache.ChangeMark(fd);
    ASSERT_NE(first, 0u);
    const int marked = c.meanwhile(fd);
    EXPECT_EQ(cache.ChangeMark(marked) == first, c.same_mark);
    cache.Close(marked);
  }
}

}  // namespace
}  // namespace tallyrn
