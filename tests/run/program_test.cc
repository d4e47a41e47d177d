/*
 * Runs the whole program inside a scratch module directory and checks what an operator or a
 * scheduler would see: the exit code, the screen text and colours, the detail text and the files
 * left behind. A test prepares the directory through RunHarness, calls Run, then compares the
 * returned Outcome with the harness's recorded console and fake clock. LASTTIME.DAT is the state
 * that matters between runs: a completed day leaves today's stamp there, and a second start in the
 * same directory is then refused. Tests that run twice must therefore remove that file, or expect
 * exit code 2. The last test needs no harness, as it passes hand-made outcomes to
 * ConsoleWriteFailed.
 */
#include "run/program.h"
#include "run/start_decision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "run/shop_config.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;

// Takes the date from the fake clock, so the expected stamp is derived from the same date the run
// under test is given.
std::string TodayStamp(const testing::FakeClock& clock) { return DateStamp(clock.today).str(); }

// Counts back from the real file clock, not the harness's fake one, in steps of 24 hours: 0 leaves
// the file modified now, 30 puts it 720 hours back.
void SetModifiedDaysAgo(const std::filesystem::path& path, int days) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                             std::chrono::hours(24 * days));
}

TEST(Program, WrongDirectoryIsRefusedWithItsThreeLines) {
  // The second pass puts a directory named TALLYRN.EXE in place: the name alone is not enough,
  // since a directory does not count as the program's file.
  for (bool as_directory : {false, true}) {
    RunHarness run;
    std::filesystem::remove(run / "tallyrn");
    if (as_directory) std::filesystem::create_directory(run / "TALLYRN.EXE");
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(run.Transcript(),
              "  FATAL ERROR!!!!!\n"
              "  PLEASE CHANGE TO VENDRAKE AND THEN RUN TALLYRN.EXE!!\n  " +
                  std::string(63, '^') + "\n");
    // Column 3 is the first character after the two-blank indent, so these three reads sample the
    // colour of one message line each.
    EXPECT_EQ(run.Attr(3, 1), 4);
    EXPECT_EQ(run.Attr(3, 2), 7);
    EXPECT_EQ(run.Attr(3, 3), 15);
    EXPECT_EQ(run.console.WhereY(), 5);
    // The clock records waits instead of sleeping. Comparing the whole list also rules out a
    // second wait.
    EXPECT_EQ(run.clock.waits, std::vector<int>{1000});
    // A refused start must not stamp the day, or the start from the right directory would be
    // refused as a repeat.
    EXPECT_FALSE(std::filesystem::exists(run / "LASTTIME.DAT"));
  }
}

TEST(Program, ProgramFileIsFoundInAnyCase) {
  for (const char* name : {"TALLYRN.EXE", "Tallyrn.Exe", "TALLYRN"}) {
    RunHarness run;
    // The harness's own file has to go first, otherwise it would satisfy the check whatever the
    // name under test.
    std::filesystem::remove(run / "tallyrn");
    WriteBytes(run / name, "");
    // An empty roster is still needed: with no PLAYER.DAT the run would stop with exit code 2,
    // which is also the code of a repeated run.
    run.WriteRoster({});
    EXPECT_EQ(run.Run().exit_code, 0) << name;
  }
}

TEST(Program, RepeatedRunIsRefusedAndLeavesLastTimeUntouched) {
  // Only the first line is compared with the stamp. A carriage return alone ends it too, so the
  // "junk" after it must not make the stamp look different.
  for (const std::string ending : {"\r\n", "\n", "\r"}) {
    RunHarness run;
    run.WriteRoster({});
    const std::string content = TodayStamp(run.clock) + ending + "junk";
    WriteBytes(run / "LASTTIME.DAT", content);
    // Read before the run, because a rewrite with identical bytes would pass the content check
    // below and show only in the modification time.
    auto mtime = std::filesystem::last_write_time(run / "LASTTIME.DAT");
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(run.Transcript(),
              "  YOU HAVE ALREADY RUN THE MAINTENANCE!\n"
              "  To run it again, just delete the file LASTTIME.DAT!\n");
    EXPECT_EQ(run.Attr(3, 1), 15);
    EXPECT_EQ(run.Attr(3, 2), 7);
    EXPECT_EQ(run.console.WhereY(), 4);
    EXPECT_EQ(run.clock.waits, std::vector<int>{100});
    EXPECT_EQ(ReadBytes(run / "LASTTIME.DAT"), content);
    EXPECT_EQ(std::filesystem::last_write_time(run / "LASTTIME.DAT"), mtime);
  }
}

// A start counts as a repeat only if the first line is exactly today's stamp and the file was also
// modified today. These cases break one condition or the other, so the day runs.
TEST(Program, StampCasesThatRunAndRewriteLastTime) {
  struct Case {
    const char* name;
    std::string content;  // "$" stands for today's stamp
    // Age given to the file's modification time; -1 means that no file is written at all.
    int days_ago;
  };
  const Case cases[] = {
      {"absent", "", -1},
      {"empty file", "", 0},
      {"stamp and a blank", "$ \r\n", 0},
      {"leading zero", "0$\r\n", 0},
      {"another stamp", "1999\r\n", 0},
      {"same stamp on another date", "$\r\n", 30},
      {"same stamp yesterday", "$\r\n", 1},
  };
  for (const Case& c : cases) {
    RunHarness run;
    run.WriteRoster({});
    const std::string stamp = TodayStamp(run.clock);
    if (c.days_ago >= 0) {
      std::string content = c.content;
      // Only the first "$" is replaced, so "0$" becomes the stamp with a zero before it, which
      // must be compared as text and not as an equal number.
      if (size_t at = content.find('$'); at != std::string::npos) content.replace(at, 1, stamp);
      WriteBytes(run / "LASTTIME.DAT", content);
      // Must follow the write, which sets the modification time to now.
      SetModifiedDaysAgo(run / "LASTTIME.DAT", c.days_ago);
    }
    EXPECT_EQ(run.Run().exit_code, 0) << c.name;
    // The whole file is compared, so nothing of a longer old content may remain behind the new
    // stamp.
    EXPECT_EQ(ReadBytes(run / "LASTTIME.DAT"), stamp + "\r\n") << c.name;
    EXPECT_TRUE(run.random.seeded) << c.name;
  }
}

TEST(Program, EmptyRosterShowsTheStatusScreenAndExitsZero) {
  RunHarness run;
  run.WriteRoster({});
  Outcome outcome = run.Run();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.detail, "");
  // The labels are drawn even with no record to show, and their values stay blank.
  EXPECT_EQ(run.Transcript(),
            "\nNumber of player records: 0\n\n\n"
            "  User handle :\n  User name   :\n  Has a Shop  :\n  Shop name   :\n  Shop kind   :\n\n"
            "  Status:\n  Money earned:\n  Money lost  :\n");
  EXPECT_TRUE(run.clock.waits.empty());
}

TEST(Program, FailuresStopWithTheirNumber) {
  struct Case {
    const char* name;
    void (*setup)(RunHarness&);
    // The same number appears in the error line as three digits: exit code 2 is shown as 002.
    int exit_code;
    const char* line;
    bool day_begun;  // the roster is opened, to count its records, before the day's stamp is written
  };
  // The roster failures come from opening PLAYER.DAT, before the stamp is written, so a later
  // start the same day is not refused. SHOP.CFG is read after the stamp, so its failure leaves the
  // day marked.
  const Case cases[] = {
      {"short SHOP.CFG", [](RunHarness& r) { r.WriteRoster({}); WriteBytes(r / "DATA" / "SHOP.CFG", std::string(448, 'x')); },
       100, "Runtime error 100 at 0003:0120.", true},
      {"roster absent", [](RunHarness&) {}, 2, "Runtime error 002 at 0001:0130.", false},
      {"DATA absent", [](RunHarness& r) { std::filesystem::remove(r / "DATA"); }, 3,
       "Runtime error 003 at 0001:0130.", false},
      {"roster read-only directory entry", [](RunHarness& r) { std::filesystem::create_directory(r / "DATA" / "PLAYER.DAT"); },
       5, "Runtime error 005 at 0001:0130.", false},
  };
  for (const Case& c : cases) {
    RunHarness run;
    c.setup(run);
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
    // The error line is 31 characters long, from "Runtime" to the full stop; the rest of the
    // screen row is left out of the comparison.
    EXPECT_EQ(run.Row(1).substr(0, 31), c.line) << c.name;
    EXPECT_NE(outcome.detail.find("tallyrn: "), std::string::npos) << c.name;
    EXPECT_EQ(std::filesystem::exists(run / "LASTTIME.DAT"), c.day_begun) << c.name;
    if (c.day_begun) {
      EXPECT_EQ(ReadBytes(run / "LASTTIME.DAT"), TodayStamp(run.clock) + "\r\n") << c.name;
    }
  }
}

TEST(Program, DetailLineNamesNameAndPath) {
  RunHarness run;
  // No roster is written, so the run fails at its first open of PLAYER.DAT.
  Outcome outcome = run.Run();
  // The name appears as the program spells it, with a backslash, followed by the real path that
  // was tried and the system's reason.
  EXPECT_EQ(outcome.detail, "tallyrn: open \"DATA\\PLAYER.DAT\" (" + (run / "DATA" / "PLAYER.DAT").string() +
                                "): No such file or directory");
}

// Longer, "player.dat" joined to it would be cut to another name.
TEST(Program, GamePathThatWouldCutTheNamesJoinedToItStops) {
  // 244 is the longest path accepted and 245 the first refused. The roster is empty, so the check
  // must happen even when no shop needs the path.
  for (size_t length : {244u, 245u, 255u}) {
    RunHarness run;
    run.WriteRoster({});
    ShopConfig config;
    config.SetGamePath(std::string(length, 'x'));
    WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, length <= 244 ? 0 : 3) << length;
    if (length > 244) {
      EXPECT_NE(outcome.detail.find("GamePath is"), std::string::npos) << outcome.detail;
    }
  }
}

TEST(Program, ShopConfigLongerThanARecordIsRead) {
  RunHarness run;
  run.WriteRoster({});
  ShopConfig config;
  config.SetGamePath("C:\\HOST\\");
  // Bytes after the record are ignored, whereas a file that is too short stops the run with 100.
  WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config) + "extra");
  EXPECT_EQ(run.Run().exit_code, 0);
}

// Ctrl-C shows its "^C" where the break takes effect; a scheduler's signal,
// which no key raised, shows nothing there.
TEST(Program, OperatorBreakStopsAtTheNextLineEnd) {
  for (bool by_key : {true, false}) {
    RunHarness run;
    run.WriteRoster({testing::MakeShop("bob", "Bob", 0)});
    run.operator_break.by_key = by_key;
    // The flag is set from a clock callback, so the break arrives while the run is under way and
    // not before it starts.
    run.clock.At(1000000 + 50000, [&] { run.operator_break.pressed = true; });
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 255) << by_key;
    EXPECT_EQ(run.operator_break.discards, 1) << by_key;
    // The status screen puts "  User handle :" on row 5. That label fills 15 columns and a blank
    // follows, so the value starts at column 17.
    EXPECT_EQ(run.Text(17, 5, 2), by_key ? "^C" : "bo") << by_key;  // over the handle, or the handle
    // Row 6 is the one below the handle: the line under way is ended and no further line is drawn.
    EXPECT_EQ(run.console.WhereY(), 6) << by_key;
  }
}

TEST(Program, ArgumentsHelpVersionAndDirectory) {
  RunHarness run;
  // No roster has been written here, so help and version must answer without opening the module's
  // files.
  Outcome help = run.Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.message.find("Exit codes"), std::string::npos);
  // Every signal that stops the run with 255.
  for (const char* cause : {"Ctrl-C", "SIGTERM", "SIGHUP"}) EXPECT_NE(help.message.find(cause), std::string::npos) << cause;
  EXPECT_NE(run.Run({"--version"}).message.find("tallyrn "), std::string::npos);

  RunHarness elsewhere;
  // With no program file at the top level, a run that ignored the directory option would be
  // refused with 1 instead of passing by accident.
  std::filesystem::remove(elsewhere / "tallyrn");
  std::filesystem::create_directory(elsewhere / "module");
  WriteBytes(elsewhere / "module" / "tallyrn", "");
  std::filesystem::create_directory(elsewhere / "module" / "DATA");
  // A roster of zero bytes is a valid one with no records.
  WriteBytes(elsewhere / "module" / "DATA" / "PLAYER.DAT", "");
  // The four spellings must mean the same directory; the last also shows that a closing "--" with
  // nothing after it is accepted.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-C", "module"}, {"-Cmodule"}, {"--directory=module"}, {"--directory", "module", "--"}}) {
    // Each spelling runs a full day in the same directory, so the stamp of the one before must go
    // or the next would exit with 2. Removing a file that is not there is no error, which covers
    // the first pass.
    std::filesystem::remove(elsewhere / "module" / "LASTTIME.DAT");
    EXPECT_EQ(elsewhere.Run(args).exit_code, 0) << args[0];
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "module" / "LASTTIME.DAT")) << args[0];
  }
  // A directory that is not there is a path not found, not "already run".
  Outcome missing = elsewhere.Run({"-C", "missing"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_NE(missing.detail.find((elsewhere / "missing").string()), std::string::npos) << missing.detail;
}

// What the program does not know runs no day: a usage error before any
// file is touched.
TEST(Program, CommandLineItDoesNotKnowIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    // Text the detail must contain, so that the message points at the offending argument and not
    // at a neighbour: for "-C DATA extra" it is 'extra'.
    const char* named;
  };
  // After "--" an argument is no longer an option, so "-C" there is refused as a stray word, while
  // a lone "-C" is refused for its missing directory.
  const Case cases[] = {
      {{"--dry-run"}, "'--dry-run'"},   {{"-C"}, "'-C'"},           {{"-x"}, "'-x'"},
      {{"tonight"}, "'tonight'"},       {{"--log"}, "'--log'"},     {{"--lgo", "run.log"}, "'--lgo'"},
      {{"--help=x"}, "option '--help' takes no argument"}, {{"--finish=now"}, "option '--finish' takes no argument"}, {{"--retry=now"}, "option '--retry' takes no argument"},     {{"--", "-C"}, "'-C'"},    {{"-C", "DATA", "extra"}, "'extra'"},
  };
  for (const Case& c : cases) {
    RunHarness run;
    // With a roster in place a run that went ahead would succeed and write its stamp, which gives
    // the check for an absent LASTTIME.DAT its meaning.
    run.WriteRoster({});
    Outcome outcome = run.Run(c.args);
    EXPECT_EQ(outcome.exit_code, 64) << c.args[0];
    // A usage error belongs on standard error alone, so the outcome must not ask for the screen.
    EXPECT_FALSE(outcome.screen) << c.args[0];
    EXPECT_NE(outcome.detail.find(c.named), std::string::npos) << outcome.detail;
    EXPECT_NE(outcome.detail.find("\nTry 'tallyrn --help'."), std::string::npos) << outcome.detail;
    EXPECT_FALSE(std::filesystem::exists(run / "LASTTIME.DAT")) << c.args[0];
  }
}

TEST(Program, RefusalsSayWhereAndWhy) {
  RunHarness wrong;
  std::filesystem::remove(wrong / "tallyrn");
  Outcome refused = wrong.Run();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.detail.find(wrong.dir.path().string()), std::string::npos) << refused.detail;
  EXPECT_NE(refused.detail.find("TALLYRN.EXE"), std::string::npos) << refused.detail;

  RunHarness repeated;
  repeated.WriteRoster({});
  WriteBytes(repeated / "LASTTIME.DAT", TodayStamp(repeated.clock) + "\r\n");
  Outcome again = repeated.Run();
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_NE(again.detail.find("already"), std::string::npos) << again.detail;
}

// A start beside no file of the program: an installed program (its file
// elsewhere) is told the link to make, with the real paths.
TEST(Program, WrongDirectoryHintNamesTheLinkForAnInstalledProgram) {
  struct Case {
    std::string program;  // "$" stands for the module's directory
    std::string hint;
  };
  // A path with a blank must come out quoted, so the command can be pasted into a shell. With no
  // known path, or one inside the module's directory itself, a link would lead nowhere, so the
  // general advice is given.
  const Case cases[] = {
      {"/usr/games/tallyrn", "ln -s /usr/games/tallyrn $/tallyrn"},
      {"/opt/bbs games/tallyrn", "ln -s '/opt/bbs games/tallyrn' $/tallyrn"},
      {"", "start the run in the module's directory, or name it with -C DIR"},
      {"$/tallyrn", "start the run in the module's directory, or name it with -C DIR"},  // a copy since removed
  };
  for (const Case& c : cases) {
    RunHarness run;
    std::filesystem::remove(run / "tallyrn");
    const std::string dir = run.dir.path().string();
    // Replaces the first "$" only, which is enough as no program or hint above holds more than
    // one.
    auto expand = [&dir](std::string text) {
      if (size_t at = text.find('$'); at != std::string::npos) text.replace(at, 1, dir);
      return text;
    };
    run.program_path = expand(c.program);
    const Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 1) << c.program;
    EXPECT_NE(outcome.detail.find(expand(c.hint)), std::string::npos) << outcome.detail;
  }
}

// A line of the run record that cannot be written names the record's file,
// at the record's place 0150, on a day and on a refused start alike.
TEST(Program, AFailedRecordWriteNamesTheRecordsFile) {
  for (bool repeat : {false, true}) {
    RunHarness run;
    run.WriteRoster({});
    if (repeat) {
      // This first run completes the day without a log, so the one below is a refused start that
      // still has a record line to write.
      ASSERT_EQ(run.Run().exit_code, 0);
    }
    // Set after the preparatory run, so that only the run under test meets the full disk.
    run.fs.FailOn(testing::FsCall::kAppend, "run.log", ENOSPC);
    const Outcome outcome = run.Run({"--log", "run.log"});
    // A failed record write turns a good day into 101, but a refused start keeps its own code 2.
    EXPECT_EQ(outcome.exit_code, repeat ? 2 : 101);
    const std::string named = "tallyrn: write the run record \"" + (run / "run.log").string() +
                              "\": " + std::strerror(ENOSPC);
    EXPECT_NE(outcome.detail.find(named), std::string::npos) << outcome.detail;
    // The runtime error line must be there on a normal day and absent on a refused start;
    // comparing the two truth values checks both directions.
    EXPECT_EQ(outcome.detail.find("Runtime error 101 at 0004:0150.") != std::string::npos, !repeat)
        << outcome.detail;
    EXPECT_EQ(outcome.detail.find("standard output"), std::string::npos) << outcome.detail;
  }
}

// Names and paths from the module's files reach standard error escaped,
// each detail line one line: a line feed in GamePath cannot plant a line.
TEST(Program, DetailLineEscapesControlBytes) {
  struct Case {
    const char* game_path;
    const char* shown;
  };
  const Case cases[] = {
      {"\x1b]0;pwned\x07\x1b[2J\x9b\xff\\", "\\x1B]0;pwned\\x07\\x1B[2J\\x9B\\xFF"},
      {"x\nRuntime error 000 at 0000:0000.\r\\", "x\\x0ARuntime error 000 at 0000:0000.\\x0D"},
  };
  for (const Case& c : cases) {
    RunHarness run;
    // A shop is needed so that the run goes on to use GamePath, fails there and quotes the path in
    // its detail.
    run.WriteRoster({testing::MakeShop("bob", "Bob", 1)});
    ShopConfig config;
    config.SetGamePath(c.game_path);
    WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
    Outcome outcome = run.Run();
    EXPECT_NE(outcome.exit_code, 0) << c.shown;
    EXPECT_NE(outcome.detail.find(c.shown), std::string::npos) << outcome.detail;
    for (char ch : outcome.detail) {
      // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative and
      // count as below 0x20.
      EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F)) << outcome.detail;
    }
    // Every line is one of the run's own.
    for (size_t start = 0; start < outcome.detail.size();) {
      // The last line may have no line feed; find then returns npos, which the minimum turns into
      // the text's length, and the next start lies past the end and stops the loop.
      const size_t end = std::min(outcome.detail.find('\n', start), outcome.detail.size());
      EXPECT_EQ(outcome.detail.compare(start, 9, "tallyrn: "), 0) << outcome.detail.substr(start, end - start);
      start = end + 1;
    }
  }
}

// A line feed in the module's own path (-C) stays inside its line too.
TEST(Program, DetailLineEscapesTheModulesPath) {
  RunHarness run;
  const std::string odd = "a\nRuntime error 000 at 0000:0000.";
  // The directory exists but is empty, so the run is refused with 1 as a wrong directory and not
  // stopped with 3 as a missing path.
  std::filesystem::create_directory(run / odd);
  const Outcome outcome = run.Run({"-C", odd});
  EXPECT_EQ(outcome.exit_code, 1) << outcome.detail;
  EXPECT_NE(outcome.detail.find("a\\x0ARuntime error 000"), std::string::npos) << outcome.detail;
  EXPECT_EQ(outcome.detail.find('\n'), std::string::npos) << outcome.detail;
}

TEST(Program, FailedScreenOutputEndsAWellEndedRunWith101) {
  // Stands for a run that ended well and has screen output to write; ConsoleWriteFailed changes it
  // in place.
  Outcome done{0, "", "", true};
  ConsoleWriteFailed(done, ENOSPC);
  EXPECT_EQ(done.exit_code, 101);
  EXPECT_EQ(done.detail.substr(0, 31), "Runtime error 101 at 0004:0500.");
  EXPECT_NE(done.detail.find("No space left on device"), std::string::npos);
  Outcome failed{5, "tallyrn: open ...", "", true};
  ConsoleWriteFailed(failed, ENOSPC);
  // An outcome that already failed keeps its code, and its own detail stays in front, so the first
  // cause is not hidden by the later output error.
  EXPECT_EQ(failed.exit_code, 5);
  EXPECT_EQ(failed.detail.substr(0, 17), "tallyrn: open ...");
}

}  // namespace
}  // namespace tallyrn
