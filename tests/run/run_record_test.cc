/*
 * Checks the run record from value quoting up to what reaches a real file. The value tests compare
 * RecordValue and RecordNumber with exact text. The file tests give a RunRecord a fake clock and
 * the real file system, attach it to a path or a borrowed descriptor, send events and read the
 * bytes back. SetPid comes before the events whose lines must carry that pid. Some tests change
 * process-wide state such as the umask, a resource limit or a signal action, and put it back
 * before checking results.
 */
#include "run/run_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "support/fake_clock.h"
#include "support/record_lines.h"
#include "support/module.h"

namespace tallyrn {
namespace {

using testing::FakeClock;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

using testing::ParseLine;

// The end check does not stop the split, so a cut-off last line is reported and still returned.
// Empty text passes as no lines. The qualified call below is needed, since the bare name would
// call this function again.
std::vector<std::string> LinesOf(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not ended";
  return testing::LinesOf(text);
}

// ---------------------------------------------------------------------------

struct ValueCase {
  std::string value;
  std::string written;
};

TEST(RecordValueTest, QuotesAndEscapesWhatCouldSplitOrActOnALine) {
  // A value stays bare when it is not empty and holds only bytes 0x21 to 0x7E other than the
  // quote, the backslash and the equals sign. Otherwise it is quoted: a blank stays, a quote or
  // backslash gets a backslash before it, and other bytes become \x with two upper-case hex
  // digits, so CR LF gives \x0D\x0A.
  const ValueCase cases[] = {
      {"Vendrake", "Vendrake"},
      {"/srv/bbs/vendrake", "/srv/bbs/vendrake"},
      {"-42", "-42"},
      {"ledger,mail,host,roster", "ledger,mail,host,roster"},
      {"!~#$%&'()*+-./:;<>?@[]^_`{|}", "!~#$%&'()*+-./:;<>?@[]^_`{|}"},  // 0x21 and 0x7E stay
      {"", "\"\""},
      {"Joe Bloggs", "\"Joe Bloggs\""},  // logfmt: a blank stands in quotes as it is
      {" ", "\" \""},
      {"Runtime error 002 at 0001:0130.", "\"Runtime error 002 at 0001:0130.\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\DOORS\\HOST\\", "\"C:\\\\DOORS\\\\HOST\\\\\""},
      {"a=b", "\"a=b\""},
      {"=", "\"=\""},
      {"tab\there", "\"tab\\x09here\""},
      {"line\r\nend", "\"line\\x0D\\x0Aend\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\x1b[2J", "\"\\x1B[2J\""},
      {"\x7f", "\"\\x7F\""},
      {"\x80\xff", "\"\\x80\\xFF\""},
      {"caf\xc3\xa9", "\"caf\\xC3\\xA9\""},  // UTF-8 is escaped byte by byte too
      {"\\x41", "\"\\\\x41\""},               // a literal escape stays literal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordValue(c.value), c.written) << "value: " << ::testing::PrintToString(c.value);
  }
}

TEST(RecordValueTest, NumbersAsDecimalDigits) {
  // The smallest int64_t is here because its magnitude, 9223372036854775808, fits no positive
  // int64_t: code that negates first and then prints digits would overflow.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {32000, "32000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [number, written] : cases) {
    EXPECT_EQ(RecordNumber(number), written);
    EXPECT_EQ(RecordValue(RecordNumber(number)), written) << "a number is never quoted";
  }
}

// ---------------------------------------------------------------------------

class RunRecordFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_ / "tallyrn.log").string(); }
  // Reads the file afresh at each call, so a test can look at it while a record is still open.
  std::string Contents() const { return ReadBytes(dir_ / "tallyrn.log"); }

  TempDir dir_;
  FakeClock clock_;
  RealFileSystem fs_;
};

TEST_F(RunRecordFileTest, WritesTimeNameAndPairsOnOneLine) {
  RunRecord record(clock_, fs_);
  record.SetPid(4711);
  ASSERT_EQ(record.OpenFile(Path()), 0);
  EXPECT_TRUE(record.Active());
  record.Event("start", {{"version", "1.0.0"}, {"dir", "/srv/bbs/ven drake"}, {"records", RecordNumber(12)},
                         {"mode", "new"}});
  record.Event("break", {});
  const std::string time = clock_.Timestamp();
  // The record is still open here, so both lines must have reached the file when Event returned.
  // The pid pair comes after the caller's pairs, and stands alone when there are none.
  EXPECT_EQ(Contents(),
            time + " tallyrn: start version=1.0.0 dir=\"/srv/bbs/ven drake\" records=12 mode=new pid=4711\n" + time +
                " tallyrn: break pid=4711\n");
  EXPECT_EQ(record.WriteError(), 0);
}

TEST_F(RunRecordFileTest, HostileValuesReadBackAsTheyWere) {
  std::string every_byte;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const std::vector<std::string> values = {
      "plain",   "",         " lead and trail ", "a=b=c",      "\"quoted\"", "back\\slash\\", "\\\"",
      "\\x41",   "\t\r\n\v", "\x1b]0;title\x07", "\x80\x9f\xff", "caf\xc3\xa9", every_byte,
      std::string("nul\0inside", 10),
  };

  {
    RunRecord record(clock_, fs_);
    record.SetPid(31);
    ASSERT_EQ(record.OpenFile(Path()), 0);
    for (const auto& value : values) {
      record.Event("settled", {{"record", RecordNumber(7)}, {"handle", value}, {"debt", RecordNumber(-5)}});
    }
    ASSERT_EQ(record.WriteError(), 0);
  }

  const auto lines = LinesOf(Contents());
  // A raw line break let through from a value would give extra lines. The loop below pairs line i
  // with value i, so it must not start on a wrong count.
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto parsed = ParseLine(lines[i]);
    ASSERT_TRUE(parsed) << "not a record line: " << lines[i];
    EXPECT_EQ(parsed->time, clock_.Timestamp());
    EXPECT_EQ(parsed->name, "settled");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"record", "7"}, {"handle", values[i]}, {"debt", "-5"}, {"pid", "31"}};
    EXPECT_EQ(parsed->fields, expected) << "line: " << lines[i];
  }
}

TEST_F(RunRecordFileTest, AppendsToWhatIsThereAndAcrossRecords) {
  WriteBytes(dir_ / "tallyrn.log", "earlier run\n");
  {
    RunRecord first(clock_, fs_);
    ASSERT_EQ(first.OpenFile(Path()), 0);
    // No SetPid call was made on this record, so its line ends in pid=0.
    first.Event("start", {{"mode", "new"}});
  }
  // Two records open on the file at once: each line goes to the end, none
  // overwrites another, and each names its run.
  RunRecord second(clock_, fs_);
  RunRecord third(clock_, fs_);
  second.SetPid(200);
  third.SetPid(300);
  ASSERT_EQ(second.OpenFile(Path()), 0);
  ASSERT_EQ(third.OpenFile(Path()), 0);
  second.Event("a", {});
  third.Event("b", {});
  // Writing through the second record again after the third catches a record that keeps its own
  // file position: it would still point just past the "a" line and overwrite "b".
  second.Event("c", {});

  const std::string time = clock_.Timestamp();
  EXPECT_EQ(Contents(), "earlier run\n" + time + " tallyrn: start mode=new pid=0\n" + time + " tallyrn: a pid=200\n" +
                            time + " tallyrn: b pid=300\n" + time + " tallyrn: c pid=200\n");
}

TEST_F(RunRecordFileTest, CreatesTheFileWithMode0644LessTheUmask) {
  // The mode is 0644 with the umask's bits cleared: 077 leaves 0600, while 022 takes nothing away.
  // With no umask it is still 0644, not 0666.
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {0, 0644}};
  for (const auto& [mask, mode] : cases) {
    // A mode is applied only when a file is created, so a file left from the previous case would
    // keep its old one.
    std::filesystem::remove(Path());
    const mode_t before = umask(mask);
    RunRecord record(clock_, fs_);
    const int opened = record.OpenFile(Path());
    // Restored before the assertions, since a failed one leaves the test at once and the umask
    // belongs to the whole process.
    umask(before);
    ASSERT_EQ(opened, 0);
    struct stat st {};
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << "umask " << std::oct << mask;
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

TEST_F(RunRecordFileTest, AFileThatCannotBeOpenedGivesItsErrnoAndTheRecordGoesNowhere) {
  std::filesystem::create_directory(dir_ / "adir");
  const std::pair<std::string, int> cases[] = {
      {(dir_ / "missing" / "tallyrn.log").string(), ENOENT},
      {(dir_ / "adir").string(), EISDIR},
  };
  for (const auto& [path, error] : cases) {
    RunRecord record(clock_, fs_);
    EXPECT_EQ(record.OpenFile(path), error) << path;
    EXPECT_FALSE(record.Active());
    record.Event("start", {{"mode", "new"}});
    // The failed open is told only by OpenFile's return value; an event on an inactive record is
    // dropped and counts as no write error.
    EXPECT_EQ(record.WriteError(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  // The directory iterator holds a descriptor of its own while it counts. Both counts include it,
  // so they can be compared.
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(RunRecordFileTest, ClosesTheFileItOpenedAndLeavesABorrowedDescriptorOpen) {
  const size_t before = OpenDescriptors();
  {
    RunRecord record(clock_, fs_);
    ASSERT_EQ(record.OpenFile(Path()), 0);
    ASSERT_EQ(record.OpenFile(Path()), 0);  // the first file is let go
    record.Event("start", {});
  }
  EXPECT_EQ(OpenDescriptors(), before);

  const int fd = open(Path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    RunRecord record(clock_, fs_);
    record.UseDescriptor(fd);
    EXPECT_TRUE(record.Active());
    record.Event("end", {{"exit", "0"}});
  }
  // F_GETFD fails on a closed descriptor, so any other result shows it is still open.
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the record closed a descriptor it does not own";
  close(fd);
  EXPECT_EQ(LinesOf(Contents()).size(), 2u);
}

TEST_F(RunRecordFileTest, AFailedWriteIsKeptAndNothingMoreIsWritten) {
  // Each write to this device fails with ENOSPC, which gives a write error without filling a disk.
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunRecord record(clock_, fs_);
  record.UseDescriptor(fd);
  record.Event("start", {{"mode", "new"}});
  EXPECT_EQ(record.WriteError(), ENOSPC);

  // The same descriptor number now leads to a file that takes writes: the
  // record must still write nothing, and keep the first error.
  const int file = open(Path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  // dup2 swaps the file in under the number the record already holds, so a later write would
  // succeed and show up in the file.
  ASSERT_EQ(dup2(file, fd), fd);
  close(file);
  record.Event("end", {{"exit", "0"}});
  EXPECT_EQ(record.WriteError(), ENOSPC);
  EXPECT_EQ(Contents(), "");
  close(fd);
}

TEST_F(RunRecordFileTest, AShortWriteIsContinued) {
  // A file size limit inside the line makes the first write short; only
  // going on with the rest finds that the file takes no more.
  struct sigaction ignore {}, old_action {};
  // By default SIGXFSZ ends the process; when it is ignored, a write past the limit fails with
  // EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  limit.rlim_cur = 40;

  RunRecord record(clock_, fs_);
  ASSERT_EQ(record.OpenFile(Path()), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The first write stores 40 bytes and reports no error. EFBIG appears only when the rest is
  // tried, so a record that stopped after the short write would leave the error at 0.
  record.Event("start", {{"dir", "/srv/bbs/vendrake"}});
  const int error = record.WriteError();
  // The limit goes back before the signal action, so no write can meet the low limit while SIGXFSZ
  // is deadly again.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(error, EFBIG);
  // The expected text can leave out the pid pair because the cut at 40 bytes falls before it.
  EXPECT_EQ(Contents(), (clock_.Timestamp() + " tallyrn: start dir=/srv/bbs/vendrake\n").substr(0, 40));
}

}  // namespace
}  // namespace tallyrn
