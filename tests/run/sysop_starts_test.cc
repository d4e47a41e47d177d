// The built program started as a sysop and the shipped schedulers start
// it: by hand as root in a module of another user, a retry after a start
// that failed before the day began, a start after LASTTIME.DAT was deleted,
// and the unit's own command after a complete night.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/module.h"
#include "support/nodes.h"
#include "support/process.h"
#include "support/process_night.h"

namespace tallyrn {
namespace {

using testing::ProcessResult;
using testing::ReadBytes;
using testing::RunProcess;
using testing::TempDir;

// The owner a test gives the module: no user of the machine.
constexpr uid_t kOwner = 4242;
constexpr gid_t kGroup = 4243;

void ChownAll(const std::filesystem::path& top, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

// Each file below `top` that is not `uid`:`gid`'s, with its owner.
std::string NotOwnedBy(const std::filesystem::path& top, uid_t uid, gid_t gid) {
  std::string wrong;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    if (st.st_uid != uid || st.st_gid != gid) {
      wrong += " " + entry.path().string() + "=" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    }
  }
  return wrong;
}

// The module's program run as `uid`:`gid` (no other groups) in the module
// `dir`.
ProcessResult RunAs(uid_t uid, gid_t gid, const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<std::string> words = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                    "--clear-groups", "--", (dir / "tallyrn").string()};
  words.insert(words.end(), args.begin(), args.end());
  return RunProcess(testing::ProgramOnPath("setpriv"), words, dir);
}

// A night run by root in a module (and a record directory) of another
// user leaves every file it creates that user's, so that the user's own
// runs (the host game's, the next night's) go on writing them; and a file
// such a run cannot write (as an earlier root run left the journal) stops
// it with error 5, the detail naming the file's owner.
TEST(SysopStarts, RootsNightLeavesTheFilesTheirOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: a run as root in another user's module";
  if (testing::ProgramOnPath("setpriv").empty()) GTEST_SKIP() << "no setpriv (util-linux) to run as the owner";
  TempDir dir;
  const auto module = dir / "module";
  testing::MakeProcessNight(module);
  std::filesystem::create_directory(dir / "log");
  ChownAll(dir.path(), kOwner, kGroup);

  const ProcessResult root = RunProcess(TALLYRN_BINARY, {"--log", (dir / "log" / "tallyrn.log").string()}, module);
  ASSERT_EQ(root.exit_code, 0) << root.err;
  for (const char* made : {"LASTTIME.DAT", "DATA/TALLYRN.JNL", "DATA/Minus.DAT", "HOST/Mail1.DAT"}) {
    EXPECT_TRUE(std::filesystem::exists(module / made)) << made;
  }
  EXPECT_EQ(NotOwnedBy(dir.path(), kOwner, kGroup), "");
  testing::ExpectProcessNightSettledOnce(module, "root's night");

  // The owner's own start on the same date (LASTTIME.DAT deleted) writes
  // every file root's night made.
  std::filesystem::remove(module / "LASTTIME.DAT");
  const ProcessResult owner = RunAs(kOwner, kGroup, {"--log", (dir / "log" / "tallyrn.log").string()}, module);
  EXPECT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_NE(ReadBytes(dir / "log" / "tallyrn.log").find("tallyrn: rerun "), std::string::npos);

  ASSERT_EQ(::chown((module / "DATA" / "TALLYRN.JNL").c_str(), 0, 0), 0);
  std::filesystem::remove(module / "LASTTIME.DAT");
  const ProcessResult denied = RunAs(kOwner, kGroup, {}, module);
  EXPECT_EQ(denied.exit_code, 5) << denied.err;
  EXPECT_NE(denied.err.find("TALLYRN.JNL"), std::string::npos) << denied.err;
  EXPECT_NE(denied.err.find("the file belongs to root:root, mode 0644, and this run is user 4242: run the night as the "
                            "user that owns the module's files)"),
            std::string::npos)
      << denied.err;
  // The owner's own file that its mode keeps from it: no other user to run as.
  ASSERT_EQ(::chown((module / "DATA" / "TALLYRN.JNL").c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod((module / "DATA" / "TALLYRN.JNL").c_str(), 0400), 0);
  const ProcessResult read_only = RunAs(kOwner, kGroup, {}, module);
  EXPECT_EQ(read_only.exit_code, 5) << read_only.err;
  EXPECT_NE(read_only.err.find("the file belongs to 4242:4243, mode 0400, and this run is user 4242)"), std::string::npos)
      << read_only.err;
}

// The 04:00 start fails before the day begins (the roster unreadable);
// once that is mended, the retry at 04:30 runs the night, and the one at
// 05:00 does nothing and exits 0. Deleting LASTTIME.DAT then has a plain
// start run a second night, which its record and standard error announce.
TEST(SysopStarts, RetryRunsTheNightTheFirstStartDidNotBegin) {
  TempDir dir;
  testing::MakeProcessNight(dir.path());
  const std::filesystem::path roster = dir / "DATA" / "PLAYER.DAT";
  std::filesystem::rename(roster, dir / "roster");
  std::filesystem::create_directory(roster);  // not a file the run can read: error 5
  const std::string log = (dir / "record.log").string();
  EXPECT_EQ(RunProcess(TALLYRN_BINARY, {"--log", log}, dir.path()).exit_code, 5);
  std::filesystem::remove(roster);
  std::filesystem::rename(dir / "roster", roster);

  const ProcessResult retry = RunProcess(TALLYRN_BINARY, {"--retry", "--log", log}, dir.path());
  EXPECT_EQ(retry.exit_code, 0) << retry.err;
  testing::ExpectProcessNightSettledOnce(dir.path(), "the retry's night");
  const ProcessResult again = RunProcess(TALLYRN_BINARY, {"--finish", "--log", log}, dir.path());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("today's night is complete"), std::string::npos) << again.out;
  testing::ExpectProcessNightSettledOnce(dir.path(), "after the second retry");

  std::filesystem::remove(dir / "LASTTIME.DAT");
  const ProcessResult rerun = RunProcess(TALLYRN_BINARY, {"--log", log}, dir.path());
  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("this night settles and mails every shop again"), std::string::npos) << rerun.err;
  EXPECT_TRUE(std::regex_search(ReadBytes(log), std::regex("tallyrn: rerun date=\\d{4}-\\d\\d-\\d\\d completed=\\S+ "
                                                           "detail=\"tallyrn: a second night of ")))
      << ReadBytes(log);
}

// The packaged unit's own command, as systemd starts it, after a complete
// night (a start by hand, a restart after another run finished it): it
// ends well, so that the unit does not end failed.
TEST(SysopStarts, UnitsCommandEndsWellAfterACompleteNight) {
  const std::filesystem::path unit =
      std::filesystem::path(TALLYRN_README).parent_path() / "packaging" / "examples" / "vendrake-tallyrn@.service";
  std::smatch exec;
  const std::string text = ReadBytes(unit);
  ASSERT_TRUE(std::regex_search(text, exec, std::regex("\nExecStart=%f/tallyrn ([^\n]*)\n"))) << text;
  TempDir dir;
  testing::MakeProcessNight(dir / "module");
  std::filesystem::create_directory(dir / "log");
  std::vector<std::string> args;
  std::istringstream words(exec[1].str());
  for (std::string word; words >> word;) {
    args.push_back(std::regex_replace(std::regex_replace(word, std::regex("/var/log/vendrake"), (dir / "log").string()),
                                      std::regex("%i"), "module"));
  }
  for (const char* start : {"the night", "after it"}) {
    const ProcessResult run = RunProcess(TALLYRN_BINARY, args, dir / "module");
    EXPECT_EQ(run.exit_code, 0) << start << ": " << run.err;
  }
  testing::ExpectProcessNightSettledOnce(dir / "module", "the unit's starts");
}

}  // namespace
}  // namespace tallyrn
