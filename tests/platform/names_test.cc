#include "platform/names.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "support/module.h"

namespace tallyrn {
namespace {

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "Data");
    std::filesystem::create_directories(dir / "host" / "Sub");
    testing::WriteBytes(dir / "Data" / "Player.Dat", "x");
    testing::WriteBytes(dir / "host" / "player.dat", "");
    testing::WriteBytes(dir / "host" / "PLAYER.DAT", "");
    testing::WriteBytes(dir / "host" / "Temp.igm", "");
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
  const Case cases[] = {
      {"case-insensitive components", "DATA\\PLAYER.DAT", root + "/Data/Player.Dat"},
      {"forward slash separates", "data/player.dat", root + "/Data/Player.Dat"},
      {"exact spelling wins", "host\\player.dat", root + "/host/player.dat"},
      {"first match in byte order", "host\\Player.dat", root + "/host/PLAYER.DAT"},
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

TEST(EqualsIgnoringCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoringCase("Player.Dat", "PLAYER.DAT"));
  EXPECT_FALSE(EqualsIgnoringCase("\x82", "\x90"));
  EXPECT_FALSE(EqualsIgnoringCase("ab", "abc"));
}

}  // namespace
}  // namespace tallyrn
