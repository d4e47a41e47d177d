// A night stopped at any file call, by a failed call or by a kill, and run
// again the same day, ends as one uninterrupted night would have: every
// shop settled exactly once, every file agreeing with the others.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/crc32.h"
#include "economy/records.h"
#include "run/journal.h"
#include "run/start_decision.h"
#include "support/harness.h"
#include "support/night_module.h"
#include "support/record_lines.h"
#include "support/statements.h"

namespace tallyrn {
namespace {

using testing::MakeNightModule;
using testing::ModuleFiles;
using testing::Differences;
using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;

TEST(Resume, NightStoppedAtAnyFileCallEndsAsAnUninterruptedOne) {
  int cases = 0;
  for (bool ledger_exists : {false, true}) {
    RunHarness reference;
    MakeNightModule(reference, ledger_exists);
    ASSERT_EQ(reference.Run().exit_code, 0);
    const std::map<std::string, std::string> want = ModuleFiles(reference);
    const int64_t calls = reference.fs.calls;
    ASSERT_GT(calls, 50);
    for (bool kill : {false, true}) {
      for (int64_t n = 1; n <= calls; ++n) {
        RunHarness run;
        MakeNightModule(run, ledger_exists);
        run.fs.fail_at = n;
        run.fs.fail_after = kill;
        Outcome stopped = run.Run();
        run.fs.CloseLeaked();
        run.fs.fail_at = 0;
        const JournalRead journal = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
        Outcome again = run.Run();
        const std::string name = std::string(kill ? "killed" : "failed") + " at call " + std::to_string(n) +
                                 (ledger_exists ? " with a ledger" : " without a ledger");
        ++cases;
        if (stopped.exit_code == 0 || (journal.day.has_value() && journal.day->pass_complete)) {
          // Stopped once the night was complete: the second run is refused
          // as a repeat.
          EXPECT_EQ(again.exit_code, 2) << name;
        } else {
          EXPECT_EQ(again.exit_code, 0) << name << ": " << again.detail;
        }
        EXPECT_EQ(Differences(want, ModuleFiles(run)), "") << name << " (first stop " << stopped.exit_code << ": "
                                                     << stopped.detail << ")";
      }
    }
  }
  std::printf("[ resume ] %d stopped nights run again\n", cases);
}

// A roster record that a disk left a sector of zeros in after the night
// wrote it back (some disks leave an interrupted write so; no program
// writes a sector of zeros over the records) is put back from the journal
// by the start that resumes the night: its handle, names and DayCount come
// back as the night wrote them.
TEST(Resume, WrittenBackRecordLeftWithZeroedSectorsIsPutBack) {
  RunHarness reference;
  MakeNightModule(reference, true);
  ASSERT_EQ(reference.Run().exit_code, 0);
  const std::map<std::string, std::string> want = ModuleFiles(reference);
  struct Case {
    const char* name;
    size_t sector;  // of the roster, from 0
  };
  constexpr size_t kRecord = ShopPlayerRec::kSize;
  // The first record's handle, names and DayCount are in sector 0; the
  // third's (a shop settled before the stop) in sector 4, which the tail
  // of the second (no shop) shares.
  static_assert(2 * kRecord > 4 * 512 && 2 * kRecord + 420 < 5 * 512);
  const Case cases[] = {
      {"the first record's head", 0},
      {"the third record's head", 4},
  };
  for (const Case& c : cases) {
    RunHarness run;
    MakeNightModule(run, true);
    // Stopped at the last shop's statement: the first three records are done.
    run.fs.FailOn(testing::FsCall::kOpen, "Mail2.DAT", EIO);
    ASSERT_NE(run.Run().exit_code, 0) << c.name;
    run.fs.faults.clear();
    std::string roster = ReadBytes(run / "DATA" / "PLAYER.DAT");
    roster.replace(c.sector * 512, 512, 512, '\0');
    WriteBytes(run / "DATA" / "PLAYER.DAT", roster);
    const Outcome resumed = run.Run();
    EXPECT_EQ(resumed.exit_code, 0) << c.name << ": " << resumed.detail;
    EXPECT_EQ(Differences(want, ModuleFiles(run)), "") << c.name;
  }
}

// A night stopped before midnight, at any file call, is finished for its
// date by the next start, on the next date, before that date's own night:
// each date a night began settles every shop once, as two uninterrupted
// nights do, and the run record shows the two nights in their order. A
// night stopped before it began leaves the next date's night alone.
TEST(Resume, NightStoppedBeforeMidnightIsFinishedForItsDateThenTheNextDateRuns) {
  const CalendarDate next_date = testing::Tomorrow();
  RunHarness reference;
  MakeNightModule(reference, true);
  ASSERT_EQ(reference.Run().exit_code, 0);
  const std::map<std::string, std::string> one_night = ModuleFiles(reference);
  const int64_t calls = reference.fs.calls;
  reference.clock.today = next_date;
  ASSERT_EQ(reference.Run().exit_code, 0);
  const std::map<std::string, std::string> two_nights = ModuleFiles(reference);
  for (int64_t n = 1; n <= calls; ++n) {
    RunHarness run;
    MakeNightModule(run, true);
    const CalendarDate stopped_date = run.clock.today;
    run.fs.fail_at = n;
    const Outcome stopped = run.Run();
    run.fs.CloseLeaked();
    run.fs.fail_at = 0;
    const JournalRead journal = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
    const bool begun = journal.day.has_value();
    const bool unfinished = begun && !journal.day->pass_complete;
    run.clock.today = next_date;
    testing::TempDir log;
    const Outcome next = run.Run({"--log", (log / "record").string()});
    const std::string name = "stopped at call " + std::to_string(n) + " (" + stopped.detail + ")";
    EXPECT_EQ(next.exit_code, 0) << name << ": " << next.detail;
    EXPECT_EQ(Differences(begun ? two_nights : one_night, ModuleFiles(run)), "") << name;
    std::vector<std::string> nights;
    for (const std::string& line : testing::LinesOf(ReadBytes(log / "record"))) {
      const std::optional<testing::ParsedLine> event = testing::ParseLine(line);
      if (event && event->name == "night") nights.push_back(*event->Get("date") + " " + *event->Get("mode"));
    }
    std::vector<std::string> expected;
    if (unfinished) expected.push_back(DateText(stopped_date) + " resume");
    expected.push_back(DateText(next_date) + " new");
    EXPECT_EQ(nights, expected) << name;
  }
}

TEST(Resume, FinishedDayIsRefusedAndYesterdaysJournalStartsANewOne) {
  RunHarness run;
  MakeNightModule(run, false);
  ASSERT_EQ(run.Run().exit_code, 0);
  EXPECT_EQ(run.Run().exit_code, 2);
  // Deleting LASTTIME.DAT after a finished day starts another day.
  std::filesystem::remove(run / "LASTTIME.DAT");
  ASSERT_EQ(run.Run().exit_code, 0);
  EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), 0).DayCount(), 5);
  // A finished journal of yesterday is replaced by today's.
  run.clock.today = CalendarDate{run.clock.today.year + 1, 1, 1};
  ASSERT_EQ(run.Run().exit_code, 0);
  EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), 0).DayCount(), 6);
  JournalRead read = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
  ASSERT_TRUE(read.day.has_value());
  EXPECT_EQ(read.day->date, run.clock.today);
  EXPECT_TRUE(read.day->pass_complete);
}

// The shop under way in yesterday's unfinished journal is finished first,
// with its recorded values; then today's day runs for every shop.
TEST(Resume, ShopUnderWayInYesterdaysJournalIsFinishedFirst) {
  RunHarness run;
  MakeNightModule(run, false);
  run.fs.FailOn(testing::FsCall::kWrite, "Mail2.DAT", EIO);  // the third shop's mail
  ASSERT_EQ(run.Run().exit_code, 101);
  run.fs.faults.clear();
  run.clock.today = CalendarDate{run.clock.today.year + 1, 1, 1};
  ASSERT_EQ(run.Run().exit_code, 0);
  const std::string mail = ReadBytes(run / "HOST" / "Mail2.DAT");
  size_t statements = 0;
  for (size_t at = 0; (at = mail.find("Good luck tommorow", at)) != std::string::npos; ++at) ++statements;
  EXPECT_EQ(statements, 2u);  // yesterday's, finished, and today's
  EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), 3).DayCount(), 2);
  EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), 0).DayCount(), 5);
}

// The roster shortened since (the module's editor): what the journal holds
// for the shop is finished all the same, and today's day goes on.
TEST(Resume, ShopUnderWayThatLeftTheRosterIsFinishedFromTheJournal) {
  RunHarness run;
  MakeNightModule(run, false);
  run.fs.FailOn(testing::FsCall::kWrite, "Mail2.DAT", EIO);  // record 4's mail
  ASSERT_EQ(run.Run().exit_code, 101);
  run.fs.faults.clear();
  const std::string host_before = ReadBytes(run / "HOST" / "player.dat");
  std::string roster = ReadBytes(run / "DATA" / "PLAYER.DAT");
  roster.resize(3 * ShopPlayerRec::kSize);
  WriteBytes(run / "DATA" / "PLAYER.DAT", roster);
  run.clock.today = CalendarDate{run.clock.today.year + 1, 1, 1};
  testing::TempDir log;
  const Outcome outcome = run.Run({"--log", (log / "record").string()});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.detail;
  const std::string mail = ReadBytes(run / "HOST" / "Mail2.DAT");
  EXPECT_EQ(testing::Count(mail, "Good luck tommorow"), 1u);  // yesterday's, finished; none today
  EXPECT_NE(ReadBytes(run / "HOST" / "player.dat"), host_before);
  const std::string record = ReadBytes(log / "record");
  EXPECT_NE(record.find("undecided record=4 handle=Owing step=roster"), std::string::npos) << record;
  EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), 0).DayCount(), 5);
}

TEST(Resume, DamagedOrContradictedJournalStopsBeforeAnythingChanges) {
  struct Case {
    const char* name;
    void (*damage)(RunHarness&);
    const char* says;
  };
  const Case cases[] = {
      {"a damaged entry before the last",
       [](RunHarness& r) {
         std::string j = ReadBytes(r / "DATA" / "TALLYRN.JNL");
         j[j.find("run token=") + 5] ^= 1;
         WriteBytes(r / "DATA" / "TALLYRN.JNL", j);
       },
       "entry 2"},
      {"a roster record with another handle",
       [](RunHarness& r) {
         std::string roster = ReadBytes(r / "DATA" / "PLAYER.DAT");
         roster[1] = 'X';
         WriteBytes(r / "DATA" / "PLAYER.DAT", roster);
       },
       "record 1 has another handle"},
  };
  for (const Case& c : cases) {
    RunHarness run;
    MakeNightModule(run, false);
    ASSERT_EQ(testing::StopWithTheLastShopUnderWay(run).exit_code, 101);
    c.damage(run);
    const std::map<std::string, std::string> before = ModuleFiles(run);
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 100) << c.name;
    EXPECT_NE(outcome.detail.find(c.says), std::string::npos) << c.name << ": " << outcome.detail;
    EXPECT_NE(outcome.detail.find("TALLYRN.JNL"), std::string::npos) << c.name;
    EXPECT_EQ(Differences(before, ModuleFiles(run)), "") << c.name;
  }
}

TEST(ParseJournal, TornLastEntryIsCutOffAndIgnored) {
  RunHarness run;
  MakeNightModule(run, false);
  run.fs.FailOn(testing::FsCall::kWrite, "Mail2.DAT", EIO);
  ASSERT_EQ(run.Run().exit_code, 101);
  const std::string whole = ReadBytes(run / "DATA" / "TALLYRN.JNL");
  const JournalRead all = ParseJournal(whole);
  ASSERT_EQ(all.valid_length, whole.size());
  ASSERT_TRUE(all.day.has_value());
  ASSERT_NE(all.day->InFlight(), nullptr);
  EXPECT_EQ(all.day->InFlight()->record, 4u);
  for (const std::string& tail : {std::string("0badf00d mail_do"), std::string("12345678 complete record=4\n")}) {
    const JournalRead torn = ParseJournal(whole + tail);
    EXPECT_EQ(torn.damage, "") << tail;
    EXPECT_EQ(torn.valid_length, whole.size()) << tail;
    EXPECT_EQ(torn.day->InFlight()->record, 4u) << tail;
  }
}

// An entry a power cut kept from the disk while later ones arrived (a hole
// in the journal) ends what was written, unless a sync is proved to have
// finished after it: then it is damage, and nothing is acted on.
TEST(ParseJournal, HoleEndsTheJournalUnlessASyncFinishedAfterIt) {
  const auto line = [](const std::string& text) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(text)));
    return crc + text + "\n";
  };
  const std::string day = line("day date=2026-12-25 stamp=2063 records=4");
  const std::string hole(40, '\0');
  const std::string lost = line("missing record=1 handle=6161");
  std::string damaged = line("missing record=2 handle=6262");
  damaged[12] ^= 1;
  const std::string synced = line("pass_complete");
  const std::string ledger = line("ledger record=3 amount=0 found=0");
  const std::string host = line("host record=3 gold=5 bank=6 found=1");
  const std::string span = line("span record=3 offset=0 now=61 old=62");
  const std::string mail = line("mail record=3 size=0 offset=0");
  struct Case {
    const char* name;
    std::string after;  // what follows the day's entry
    bool damage;
    size_t valid;  // the bytes kept, when not damage
  };
  const Case cases[] = {
      {"a hole, then unsynced entries", damaged + lost, false, day.size()},
      {"a hole of zeros, then a synced entry at the end", hole + "\n" + synced, false, day.size()},
      {"after a whole entry, a damaged one and a synced one at the end", lost + damaged + synced, false,
       day.size() + lost.size()},
      {"a damaged entry, then a synced one and more", damaged + synced + lost, true, 0},
      {"a damaged entry, then a synced one and a torn tail", damaged + synced + "0bad", true, 0},
      // A host file's read and span are synced with the mail's read after
      // them; a ledger's span before anything follows it.
      {"a damaged entry, then a host file's read, its span and the mail's read", damaged + host + span + mail, false,
       day.size()},
      {"a damaged entry, then a span of a read not known and the mail's read", damaged + span + mail, false,
       day.size()},
      {"a damaged entry, then the mail's read and more", damaged + mail + lost, true, 0},
      {"a damaged entry, then a ledger's read, its span and a torn tail", damaged + ledger + span + "0bad", true, 0},
  };
  for (const Case& c : cases) {
    const JournalRead read = ParseJournal(day + c.after);
    EXPECT_EQ(!read.damage.empty(), c.damage) << c.name << ": " << read.damage;
    if (!c.damage) {
      EXPECT_EQ(read.valid_length, c.valid) << c.name;
    }
  }
}

// What a stopped run says a start will do next is what the next start
// does: the record it resumes at, or a refusal once the pass was complete.
TEST(Resume, StoppedRunSaysWhatTheNextStartDoes) {
  struct Case {
    const char* name;
    void (*stop)(RunHarness&);
    int next_exit;
  };
  const Case cases[] = {
      {"a failure in a shop's day",
       [](RunHarness& run) { run.fs.FailOn(testing::FsCall::kWrite, "Mail2.DAT", EIO); }, 0},
      {"a break after the record without a shop",
       [](RunHarness& run) {
         // Record 2 has no shop, so the journal's last record is the first.
         run.clock.on_wait = [&run, waits = 0](int ms) mutable {
           if (ms >= 100 && ++waits == 4) run.operator_break.pressed = true;
         };
       },
       0},
      {"the journal's last sync failing once the pass is complete",
       [](RunHarness& run) {
         RunHarness reference;
         MakeNightModule(reference, false);
         reference.Run();
         int syncs = 0;
         for (const auto& call : reference.fs.numbered) {
           syncs += call.call == testing::FsCall::kSync && call.path.find("TALLYRN.JNL") != std::string::npos;
         }
         run.fs.FailOn(testing::FsCall::kSync, "TALLYRN.JNL", EIO, syncs - 1);
       },
       2},
  };
  for (const Case& c : cases) {
    RunHarness run;
    MakeNightModule(run, false);
    c.stop(run);
    const Outcome stopped = run.Run();
    ASSERT_NE(stopped.exit_code, 0) << c.name;
    run.fs.faults.clear();
    run.clock.on_wait = nullptr;
    run.operator_break.pressed = false;
    testing::TempDir log;
    const Outcome next = run.Run({"--log", (log / "record").string()});
    EXPECT_EQ(next.exit_code, c.next_exit) << c.name << ": " << next.detail;
    const std::string record = ReadBytes(log / "record");
    const size_t at = record.find("resume_at=");
    const std::string said = "resumes it at record ";
    const size_t says = stopped.detail.find(said);
    if (c.next_exit == 0) {
      ASSERT_NE(at, std::string::npos) << c.name << ": " << record;
      ASSERT_NE(says, std::string::npos) << c.name << ": " << stopped.detail;
      EXPECT_EQ(std::stoi(stopped.detail.substr(says + said.size())), std::stoi(record.substr(at + 10))) << c.name;
    } else {
      EXPECT_EQ(says, std::string::npos) << c.name << ": " << stopped.detail;
      EXPECT_NE(stopped.detail.find("refused as already run"), std::string::npos) << c.name << ": " << stopped.detail;
    }
  }
}

// A stop in an earlier date's night, which a start on a later date
// resumed, says that the next start resumes that night first; and it does.
TEST(Resume, StopInAnEarlierDatesNightSaysItIsResumedFirst) {
  RunHarness run;
  MakeNightModule(run, false);
  const CalendarDate stopped_date = run.clock.today;
  run.fs.FailOn(testing::FsCall::kWrite, "Mail1.DAT", EIO);  // record 3's statement
  ASSERT_EQ(run.Run().exit_code, 101);
  run.fs.faults.clear();
  run.clock.today = testing::Tomorrow();
  run.fs.FailOn(testing::FsCall::kWrite, "Mail2.DAT", EIO);  // record 4's, in the earlier night
  const Outcome stopped = run.Run();
  ASSERT_EQ(stopped.exit_code, 101) << stopped.detail;
  run.fs.faults.clear();
  const std::string said = "the night of " + DateText(stopped_date) +
                           " is unfinished: a run started again resumes it at record 4, settling no shop twice, "
                           "then starts the night of its own date";
  EXPECT_NE(stopped.detail.find(said), std::string::npos) << stopped.detail;
  testing::TempDir log;
  ASSERT_EQ(run.Run({"--log", (log / "record").string()}).exit_code, 0);
  const std::string record = ReadBytes(log / "record");
  EXPECT_NE(record.find("night date=" + DateText(stopped_date) + " stamp=" + DateStamp(stopped_date).str() +
                        " records=4 mode=resume resume_at=4"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("night date=" + DateText(run.clock.today)), std::string::npos) << record;
  EXPECT_EQ(testing::Count(ReadBytes(run / "HOST" / "Mail2.DAT"), "Good luck tommorow"), 2u);
}

// Files of gigabytes (sparse) where a stopped night's files stand: none is
// read whole on trust of its size, and the run never aborts.
TEST(Resume, FilesLongerThanANightWritesAreNotReadWhole) {
  constexpr uint64_t kGigabytes = 64ull << 30;
  {
    // A temporary file no log of the host file can be: not read, and the
    // night runs.
    RunHarness run;
    MakeNightModule(run, false);
    const uint64_t records = (kGigabytes - 16) / HostPlayerRec::kSize;
    WriteBytes(run / "HOST" / "Temp.IGM", "");
    std::filesystem::resize_file(run / "HOST" / "Temp.IGM", 16 + records * HostPlayerRec::kSize);
    const Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.detail;
  }
  {
    // A journal longer than its night can write: a stop that names it.
    RunHarness run;
    MakeNightModule(run, false);
    run.fs.FailOn(testing::FsCall::kWrite, "Mail2.DAT", EIO);
    ASSERT_EQ(run.Run().exit_code, 101);
    run.fs.faults.clear();
    std::filesystem::resize_file(run / "DATA" / "TALLYRN.JNL", kGigabytes);
    const Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 100);
    EXPECT_NE(outcome.detail.find("longer than the night it begins with can write"), std::string::npos)
        << outcome.detail;
  }
}

}  // namespace
}  // namespace tallyrn
