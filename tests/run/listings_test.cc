// The night over directories whose listings the run keeps in memory, while
// other programs change them and the paths that lead to them: every answer
// is the one a scan of the directory the path leads to would give.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "economy/records.h"
#include "hostgame/locks.h"
#include "run/shop_config.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;
using testing::FsCall;
using testing::MakeHost;
using testing::MakeShop;
using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;

// How many statements of the one shop a mail file holds.
size_t Statements(const std::string& mail) {
  size_t n = 0;
  for (size_t at = 0; (at = mail.find("Rich Eats", at)) != std::string::npos; ++at) ++n;
  return n;
}

// A night of one paying shop whose owner is the host game's player 1.
class ListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShopPlayerRec shop = MakeShop("rich", "rich", 1, "Rich Eats");
    run.WriteRoster({shop});
    hosts = {MakeHost("Sysop", 1, 2, 5), MakeHost("RICH", 200, 1000000, 6)};
  }

  void UseGamePath(const std::string& game_path) {
    ShopConfig config;
    config.SetGamePath(game_path);
    WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
  }
  void WriteHostGame(const fs::path& dir) {
    fs::create_directories(dir);
    WriteBytes(dir / "player.dat", ImageOf(hosts));
  }
  // Calls `change` once, as the night first opens the host player file:
  // by then the run has listed the directories on the way to it.
  void WhenTheHostFileIsFirstOpened(std::function<void()> change) {
    run.fs.after_real_call = [this, change, done = false](const FaultyFileSystem::Done& call) mutable {
      if (!done && call.call == FsCall::kOpen && call.path.ends_with("player.dat")) {
        done = true;
        change();
      }
    };
  }
  // Another program's lock file, removed `hold_micros` from now.
  void HoldLock(const fs::path& path, int64_t hold_micros) {
    WriteBytes(path, "");
    released_at = run.clock.MonotonicMicros() + hold_micros;
    run.clock.At(released_at, [path] { fs::remove(path); });
  }
  // The monotonic time of the night's first write to the file at `path`.
  void NoteFirstWriteTo(const fs::path& path) {
    const auto before = run.fs.after_real_call;
    run.fs.after_real_call = [this, before, path = path.string()](const FaultyFileSystem::Done& call) {
      if (before) before(call);
      if (call.call == FsCall::kWrite && call.path == path && written_at < 0) {
        written_at = run.clock.MonotonicMicros();
      }
    };
  }

  RunHarness run;
  std::vector<HostPlayerRec> hosts;
  int64_t released_at = -1;
  int64_t written_at = -1;
};

// One host directory under two spellings of its path (the module's own
// through -C with a trailing slash; a drive mapped with one): the host
// game's mail file created mid-run in its own spelling gets the statement.
TEST_F(ListingsTest, MailFileMadeMidRunIsFoundThroughEverySpellingOfItsDirectory) {
  struct Case {
    const char* what;
    std::string game_path;
    std::string drive;  // TALLYRN_DRIVE_G, when set
    std::vector<std::string> args;
    fs::path host_dir;
  };
  const std::string root = run.dir.path().string();
  const std::vector<Case> cases = {
      {"a drive mapped with a trailing slash", "G:\\", root + "/HOST/", {}, run / "HOST"},
      {"the module's directory given to -C with a trailing slash", "", "", {"-C", root + "/"}, run.dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(run / "HOST");
    fs::remove(run / "DATA" / "TALLYRN.JNL");
    fs::remove(run / "LASTTIME.DAT");
    for (const char* name : {"player.dat", "MAIL1.DAT"}) fs::remove(run / name);
    UseGamePath(c.game_path);
    if (!c.drive.empty()) run.env.vars["TALLYRN_DRIVE_G"] = c.drive;
    WriteHostGame(c.host_dir);
    WhenTheHostFileIsFirstOpened([&] { WriteBytes(c.host_dir / "MAIL1.DAT", ""); });
    const Outcome outcome = run.Run(c.args);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.detail;
    EXPECT_EQ(Statements(ReadBytes(c.host_dir / "MAIL1.DAT")), 1u);
    EXPECT_FALSE(fs::exists(c.host_dir / "Mail1.DAT")) << "a second mail file beside the host game's";
  }
}

// A crashed peer's lock in another spelling appears mid-run and stays: the
// run's wait for it ends by the stale rule and the night finishes.
TEST_F(ListingsTest, StaleLockOfAnotherSpellingAppearingMidRunIsBroken) {
  UseGamePath("G:\\");
  run.env.vars["TALLYRN_DRIVE_G"] = run.dir.path().string() + "/HOST/";
  WriteHostGame(run / "HOST");
  WhenTheHostFileIsFirstOpened([&] { WriteBytes(run / "HOST" / "PLAYER.DAx", ""); });
  const int64_t start = run.clock.MonotonicMicros();
  const Outcome outcome = run.Run();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.detail;
  EXPECT_FALSE(fs::exists(run / "HOST" / "PLAYER.DAx"));
  EXPECT_GE(run.clock.MonotonicMicros() - start, kStaleLockMicros);
  EXPECT_NE(RecordAt<HostPlayerRec>(ReadBytes(run / "HOST" / "player.dat"), 1).Bank(), 1000000) << "the day was not paid";
}

// The path to the host game comes to lead to another directory mid-run,
// where the host game holds its player file under another spelling of the
// lock and has its own mail file: the run waits for that lock, and writes
// the statement and the change where the path leads now.
TEST_F(ListingsTest, PathThatComesToLeadElsewhereMidRunIsFollowed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& now)> lead_there;  // makes GAME lead to `now`
  };
  const std::vector<Case> cases = {
      {"a symbolic link in GamePath repointed",
       [&](const fs::path& now) {
         fs::remove(run / "GAME");
         fs::create_directory_symlink(now, run / "GAME");
       }},
      {"the host directory's parent replaced",
       [&](const fs::path& now) {
         fs::remove(run / "GAME");
         fs::rename(now, run / "GAME");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"GAME", "A", "B"}) fs::remove_all(run / name);
    fs::remove(run / "DATA" / "TALLYRN.JNL");
    fs::remove(run / "LASTTIME.DAT");
    released_at = written_at = -1;
    UseGamePath("G:\\HOST\\");
    run.env.vars["TALLYRN_DRIVE_G"] = (run / "GAME").string();
    WriteHostGame(run / "A" / "HOST");
    WriteHostGame(run / "B" / "HOST");
    WriteBytes(run / "B" / "HOST" / "MAIL1.DAT", "");
    fs::create_directory_symlink(run / "A", run / "GAME");
    WhenTheHostFileIsFirstOpened([&] {
      c.lead_there(run / "B");
      HoldLock(run / "GAME" / "HOST" / "player.dax", 1000000);
    });
    NoteFirstWriteTo(run / "GAME" / "HOST" / "player.dat");
    const Outcome outcome = run.Run();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.detail;
    const fs::path host = run / "GAME" / "HOST";
    EXPECT_EQ(Statements(ReadBytes(host / "MAIL1.DAT")), 1u);
    EXPECT_FALSE(fs::exists(host / "Mail1.DAT"));
    EXPECT_NE(RecordAt<HostPlayerRec>(ReadBytes(host / "player.dat"), 1).Bank(), 1000000) << "the day was not paid";
    ASSERT_GE(written_at, 0);
    EXPECT_GE(written_at, released_at) << "the host file changed while the host game held it";
  }
}

}  // namespace
}  // namespace tallyrn
