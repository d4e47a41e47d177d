// The built programs, run as a scheduler would run them.

#include <gtest/gtest.h>

#include <thread>

#include "hostgame/host_records.h"
#include "platform/clock.h"
#include "platform/record_image.h"
#include "support/module.h"
#include "support/process.h"

namespace tallyrn {
namespace {


using testing::ReadBytes;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteBytes;

// A sample module from our generator, with the program beside it.
void MakeSampleModule(const TempDir& dir) {
  // An ASSERT leaves only this function, not the test that called it, and it needs a void return
  // type. The generator has to succeed first: it creates the module directory that the copy below
  // goes into.
  ASSERT_EQ(RunProcess(TALLYRN_SAMPLE_BINARY, {(dir / "module").string()}, dir.path()).exit_code, 0);
  std::filesystem::copy_file(TALLYRN_BINARY, dir / "module" / "tallyrn");
}

// Reads the whole file afresh on each call, so it shows the file as it is on disk now. k counts
// records from 0.
HostPlayerRec HostRecord(const std::filesystem::path& file, int k) {
  return RecordAt<HostPlayerRec>(ReadBytes(file), k);
}

TEST(EndToEnd, SampleModuleRunsOnceADay) {
  TempDir dir;
  MakeSampleModule(dir);
  const auto module = dir / "module";
  const std::string roster_before = ReadBytes(module / "DATA" / "PLAYER.DAT");

  testing::ProcessResult first = RunProcess(TALLYRN_BINARY, {}, module);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // What the night did, in one line where the scheduler keeps the output.
  EXPECT_EQ(first.err, "tallyrn: night " + DateText(RealClock().Today()) +
                           " complete (exit code 0): 6 records, 3 settled, 1 in debt, 1 missing (ghost); record on "
                           "standard output\n");
  EXPECT_NE(first.out.find("Number of player records: 6\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  \u2593\u2593\u2593\u2593\u2593\u2593 100%\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("HOST\\Player.Dat Not Found Error"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(module / "LASTTIME.DAT"));
  EXPECT_TRUE(std::filesystem::exists(module / "DATA" / "Minus.DAT"));
  for (const char* mail : {"Mail1.DAT", "Mail2.DAT", "Mail3.DAT"}) {
    EXPECT_TRUE(std::filesystem::exists(module / "HOST" / mail)) << mail;
  }
  const std::string roster_after = ReadBytes(module / "DATA" / "PLAYER.DAT");
  ASSERT_EQ(roster_after.size(), roster_before.size());
  size_t changed = 0;
  for (size_t i = 0; i < roster_after.size(); ++i) changed += roster_after[i] != roster_before[i];
  EXPECT_GE(changed, 3u);  // the three day counts that rose
  EXPECT_LE(changed, 6u);

  testing::ProcessResult second = RunProcess(TALLYRN_BINARY, {}, dir.path(), {});
  EXPECT_EQ(second.exit_code, 1);  // not the module's directory
  testing::ProcessResult third = RunProcess(TALLYRN_BINARY, {"-C", "module"}, dir.path());
  EXPECT_EQ(third.exit_code, 2);
  EXPECT_EQ(testing::WithoutRecord(third.out), "  YOU HAVE ALREADY RUN THE MAINTENANCE!\n"
                       "  To run it again, just delete the file LASTTIME.DAT!\n");
  EXPECT_EQ(ReadBytes(module / "DATA" / "PLAYER.DAT"), roster_after);
}

// Standard output on a full disk: the day's files are complete, and the run
// says it lost its output, with 101, instead of ending well: first the run
// record's lines there (place 0150), then the screen's (0500).
TEST(EndToEnd, OutputThatCannotBeWrittenEndsWith101) {
  TempDir dir;
  MakeSampleModule(dir);
  const auto module = dir / "module";
  testing::ProcessResult result =
      RunProcess("/bin/sh", {"-c", std::string("exec '") + TALLYRN_BINARY + "' >/dev/full"}, module);
  EXPECT_EQ(result.exit_code, 101) << result.err;
  EXPECT_EQ(result.err,
            "Runtime error 101 at 0004:0150.\n"
            "tallyrn: write the run record to \"standard output\": No space left on device\n"
            "tallyrn: write \"standard output\": No space left on device\n"
            "tallyrn: night " + DateText(RealClock().Today()) +
                " complete (exit code 101): 6 records, 3 settled, 1 in debt, 1 missing (ghost); record on standard "
                "output\n");
  EXPECT_NE(ReadBytes(module / "DATA" / "TALLYRN.JNL").find("pass_complete"), std::string::npos);
  EXPECT_EQ(RunProcess(TALLYRN_BINARY, {}, module).exit_code, 2);  // the day was done
}

TEST(EndToEnd, CommandLineItDoesNotTakeRunsNothing) {
  TempDir dir;
  MakeSampleModule(dir);
  const auto module = dir / "module";
  // In order: an unknown option, an option without its value, a misspelled option with a value,
  // and a stray word. In each case the first argument is the one the error must quote.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--dry-run"}, {"-C"}, {"--lgo", "x.log"}, {"tonight"}}) {
    testing::ProcessResult result = RunProcess(TALLYRN_BINARY, args, module);
    EXPECT_EQ(result.exit_code, 64) << args[0];
    // Nothing but the record of the refusal, where the record goes without --log.
    EXPECT_EQ(testing::WithoutRecord(result.out), "") << args[0];
    EXPECT_NE(result.out.find(" tallyrn: refused reason=usage detail=\""), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("'" + args[0] + "'"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Try 'tallyrn --help'."), std::string::npos) << result.err;
    // Without the daily guard file a refused command line does not use up the day.
    EXPECT_FALSE(std::filesystem::exists(module / "LASTTIME.DAT")) << args[0];
  }
  // A directory that cannot be entered gives 3, while one that exists but holds no module gives 1
  // and is named in the error.
  testing::ProcessResult refused = RunProcess(TALLYRN_BINARY, {"-C", "/nonexistent/module"}, dir.path());
  EXPECT_EQ(refused.exit_code, 3) << refused.err;
  testing::ProcessResult elsewhere = RunProcess(TALLYRN_BINARY, {}, dir.path());
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_NE(elsewhere.err.find(dir.path().string()), std::string::npos) << elsewhere.err;
}

TEST(EndToEnd, FailureStopPrintsItsLineAndDetail) {
  TempDir dir;
  MakeSampleModule(dir);
  std::filesystem::remove(dir / "module" / "DATA" / "PLAYER.DAT");
  testing::ProcessResult result = RunProcess(TALLYRN_BINARY, {}, dir / "module");
  EXPECT_EQ(result.exit_code, 2);
  // The same exit code as a second run on one day, so the exact line tells the two apart.
  EXPECT_EQ(testing::WithoutRecord(result.out), "Runtime error 002 at 0001:0130.\n");
  EXPECT_NE(result.out.find(" tallyrn: failure line="), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("DATA\\PLAYER.DAT"), std::string::npos) << result.err;
}

// Under systemd with the record in a --log file: the warnings and failures
// reach the journal all the same, with their priorities, and the night's
// summary line too; the file keeps the plain form.
TEST(EndToEnd, UnderTheJournalWarningsReachItWithALogFile) {
  struct Case {
    const char* name;
    bool roster;   // else the roster is missing: a failure stop
    int exit_code;
    std::vector<std::string> lines;  // the starts of lines on standard error
  };
  const Case cases[] = {
      {"a missing owner", true, 0, {"<4>tallyrn: missing record=6 handle=ghost pid=", "<4>tallyrn: night "}},
      {"a failure stop", false, 2,
       {"<3>tallyrn: failure line=\"Runtime error 002 at 0001:0130.\"", "<3>tallyrn: open \"DATA\\PLAYER.DAT\""}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeSampleModule(dir);
    if (!c.roster) std::filesystem::remove(dir / "module" / "DATA" / "PLAYER.DAT");
    const std::string log = (dir / "tallyrn.log").string();
    // The stream's device and inode as systemd passes them.
    const testing::ProcessResult result = RunProcess(
        "/bin/sh", {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" --log \"$1\"", TALLYRN_BINARY, log},
        dir / "module");
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(("\n" + result.err).find("\n" + line), std::string::npos) << c.name << "\n" << result.err;
    }
    const std::string record = ReadBytes(log);
    EXPECT_EQ(record.find("<"), std::string::npos) << c.name << "\n" << record;
    EXPECT_NE(record.find(c.roster ? " tallyrn: missing " : " tallyrn: failure "), std::string::npos) << record;
  }
}

TEST(EndToEnd, WaitsForALockHeldByAnotherProgram) {
  TempDir dir;
  MakeSampleModule(dir);
  const auto host = dir / "module" / "HOST";
  const auto lock = host / "PLAYER.DAX";
  // The lock is the mere existence of this file. It is made before the run starts, so the run
  // cannot get to the player file first.
  WriteBytes(lock, "");
  // The host game holds the player file for a second and pays the first
  // shop's owner 7 gold meanwhile; the run must see that change.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string bytes = ReadBytes(host / "player.dat");
    HostPlayerRec rec = HostRecord(host / "player.dat", 1);
    rec.SetGold(rec.Gold() + 7);
    // Only record 1 is replaced in the image, and the file is written before the lock goes; the
    // other way round, the run could read the old gold.
    PutRecordAt(bytes, 1, rec);
    WriteBytes(host / "player.dat", bytes);
    std::filesystem::remove(lock);
  });
  testing::ProcessResult result = RunProcess(TALLYRN_BINARY, {}, dir / "module");
  // Joined before any check, since the thread uses this test's locals by reference and destroying
  // an unjoined thread ends the program.
  holder.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A run that wrote back gold it had read before the lock was released would lose the 7 and leave
  // 3000.
  EXPECT_EQ(HostRecord(host / "player.dat", 1).Gold(), 3007);
  EXPECT_FALSE(std::filesystem::exists(lock));
  // The run's own lock is spelled differently from the one the host game took, so both names must
  // be gone.
  EXPECT_FALSE(std::filesystem::exists(host / "Player.DaX"));
}

}  // namespace
}  // namespace tallyrn
