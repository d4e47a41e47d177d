/*
 * Maps DOS-style names to paths below a root directory and checks that a failed lookup is told
 * apart from a name that is simply absent. The fixture builds a real tree whose names differ only
 * in case and points a drive variable into it; the tests then compare path, error and problem
 * text. One test swaps in a file system that fails chosen calls, and case folding is checked on
 * its own.
 */
#include "platform/names.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "support/faulty_file_system.h"
#include "support/module.h"

namespace tallyrn {
namespace {

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "Data");
    std::filesystem::create_directories(dir / "host" / "Sub");
    testing::WriteBytes(dir / "Data" / "Player.Dat", "x");
    // These spellings can coexist only on a case-sensitive file system; elsewhere each pair would
    // be one file and the expected paths could not hold.
    testing::WriteBytes(dir / "host" / "player.dat", "");
    testing::WriteBytes(dir / "host" / "PLAYER.DAT", "");
    testing::WriteBytes(dir / "host" / "Temp.igm", "");
    testing::WriteBytes(dir / "host" / "temp.IGM", "");
    // C: leads to host rather than to the root, so C:\SUB\TEMP.IGX has to come out below host/Sub.
    env.vars["TALLYRN_DRIVE_C"] = (dir / "host").string();
  }

  MappedName Map(const std::string& name) { return MapSystemName(name, dir.path().string(), env, fs); }

  testing::TempDir dir;
  Environment env;
  RealFileSystem fs;
};

TEST_F(NamesTest, Cases) {
  const std::string root = dir.path().string();
  struct Case {
    const char* name;
    std::string system;
    std::string path;
  };
  // An all-upper spelling on disk is taken before another one. Without it byte order decides: T
  // (0x54) sorts before t (0x74), so TEMP.igm and temp.IGM both give Temp.igm. A last component
  // with no match, such as Minus.DAT, stays as asked, while the directory before it still takes
  // its spelling from disk.
  const Case cases[] = {
      {"case-insensitive components", "DATA\\PLAYER.DAT", root + "/Data/Player.Dat"},
      {"forward slash separates", "data/player.dat", root + "/Data/Player.Dat"},
      {"all-upper spelling wins over the exact one", "host\\player.dat", root + "/host/PLAYER.DAT"},
      {"all-upper spelling for any asked", "host\\Player.dat", root + "/host/PLAYER.DAT"},
      {"else the first match in byte order", "host\\TEMP.igm", root + "/host/Temp.igm"},
      {"whatever spelling is asked", "host\\temp.IGM", root + "/host/Temp.igm"},
      {"created file keeps its spelling", "DATA\\Minus.DAT", root + "/Data/Minus.DAT"},
      {"drive letter through its variable", "C:\\SUB\\TEMP.IGX", root + "/host/Sub/TEMP.IGX"},
      {"lower-case drive letter", "c:temp.IGM", root + "/host/Temp.igm"},
      {"absolute POSIX path", root + "/host/PLAYER.dat", root + "/host/PLAYER.DAT"},
      {"doubled separators", "DATA\\\\player.dat", root + "/Data/Player.Dat"},
  };
  for (const Case& c : cases) {
    MappedName m = Map(c.system);
    EXPECT_EQ(m.error, 0) << c.name;
    EXPECT_EQ(m.path, c.path) << c.name;
  }
}

TEST_F(NamesTest, UnmappedDriveIsAMissingDirectoryNamingTheVariable) {
  MappedName m = Map("D:\\DOORS\\HOST\\player.dat");
  EXPECT_EQ(m.error, 3);
  EXPECT_NE(m.problem.find("TALLYRN_DRIVE_D"), std::string::npos) << m.problem;
}

TEST_F(NamesTest, OtherSpellingsAreListedOnRequest) {
  MappedName m = MapSystemName("host\\player.DAT", dir.path().string(), env, fs, true);
  EXPECT_EQ(m.path, (dir / "host" / "PLAYER.DAT").string());
  EXPECT_EQ(m.other_spellings, std::vector<std::string>{(dir / "host" / "player.dat").string()});
  // Two spellings exist here as well, but Map leaves out the last argument, so none are reported.
  EXPECT_TRUE(Map("host\\player.DAT").other_spellings.empty());
  EXPECT_TRUE(MapSystemName("DATA\\Player.Dat", dir.path().string(), env, fs, true).other_spellings.empty());
}

// A directory that cannot be read is the lookup's own failure, never a
// fallback to the spelling asked for.
TEST_F(NamesTest, UnreadableDirectoryFailsTheLookupWithItsError) {
  struct Case {
    testing::FsCall call;
    int err;
    int error;
  };
  const Case cases[] = {{testing::FsCall::kList, EIO, 100},   {testing::FsCall::kList, EACCES, 5},
                        {testing::FsCall::kList, EMFILE, 4},  {testing::FsCall::kStat, EACCES, 5},
                        {testing::FsCall::kStat, EIO, 100}};
  for (const Case& c : cases) {
    testing::FaultyFileSystem faulty;
    // The stat fault sits on PLAYER.DAX, the all-upper form of the name asked for, so it is met
    // only because the lookup probes that spelling.
    faulty.FailOn(c.call, c.call == testing::FsCall::kList ? "host" : "PLAYER.DAX", c.err);
    MappedName m = MapSystemName("host\\Player.DaX", dir.path().string(), env, faulty);
    EXPECT_EQ(m.error, c.error) << c.err;
    EXPECT_TRUE(m.lookup_failed) << c.err;
    EXPECT_NE(m.problem.find((dir / "host").string()), std::string::npos) << m.problem;
  }
  // A directory that is not there is left to the call on the path.
  MappedName missing = Map("NOWHERE\\player.dat");
  EXPECT_EQ(missing.error, 0);
  EXPECT_EQ(missing.path, (dir / "NOWHERE" / "player.dat").string());
}

TEST(EqualsIgnoringCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoringCase("Player.Dat", "PLAYER.DAT"));
  // Bytes above 0x7F are not folded, even where a code page pairs them as one letter in two cases.
  EXPECT_FALSE(EqualsIgnoringCase("\x82", "\x90"));
  EXPECT_FALSE(EqualsIgnoringCase("ab", "abc"));
}

}  // namespace
}  // namespace tallyrn
