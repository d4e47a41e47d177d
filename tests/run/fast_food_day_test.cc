#include "run/fast_food_day.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "economy/records.h"
#include "run/shop_config.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::MakeHost;
using testing::MakeShop;
using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;

// A module whose host game lives in HOST\ (through SHOP.CFG), with a rich
// owner, a poor one, a player without a shop and an owner the host game
// does not know.
class DayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(run / "HOST");
    ShopConfig config;
    config.SetGamePath("host\\");
    WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
    roster = {Noisy("rich", 1, "Rich Eats"), Noisy("idle", 0, "-"), Noisy("ghost", 1, "Stall"),
              Noisy("poor", 1, "Poor Pies")};
    roster[0].SetDayCount(4);
    roster[3].SetDayCount(0);
    for (int i = 1; i <= 20; ++i) {
      WorkerSlot idle_slot = roster[3].Worker(i);
      idle_slot.SetWorkerKind(0);
      idle_slot.SetWage(0);
      roster[3].SetWorker(i, idle_slot);
      roster[0].SetWorker(i, idle_slot);
    }
    run.WriteRoster(roster);
    hosts = {MakeHost("Sysop", 1, 2, 5), MakeHost("RICH", 200, 1000000, 6), MakeHost("Poor", 20000, 50000, 7)};
    WriteBytes(run / "HOST" / "player.dat", ImageOf(hosts));
  }

  // A record whose carried bytes all hold something.
  static ShopPlayerRec Noisy(const std::string& handle, uint8_t kind, const std::string& shop_name) {
    ShopPlayerRec rec;
    testing::FillNoise(rec.bytes, 99);
    rec.SetHandle(handle);
    rec.SetUserName(handle);
    rec.SetShopName(shop_name);
    rec.SetShopKind(kind);
    return rec;
  }

  // `other` made a module like this one, with `shops` in its roster and
  // `players` in its host player file.
  void MakeLikeModule(RunHarness& other, const std::vector<ShopPlayerRec>& shops,
                      const std::vector<HostPlayerRec>& players) {
    std::filesystem::create_directory(other / "HOST");
    std::filesystem::copy(run / "DATA" / "SHOP.CFG", other / "DATA" / "SHOP.CFG");
    other.WriteRoster(shops);
    WriteBytes(other / "HOST" / "player.dat", ImageOf(players));
  }

  ShopPlayerRec RosterRecord(int k) { return RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), k); }
  HostPlayerRec HostRecord(int k) { return RecordAt<HostPlayerRec>(ReadBytes(run / "HOST" / "player.dat"), k); }

  RunHarness run;
  std::vector<ShopPlayerRec> roster;
  std::vector<HostPlayerRec> hosts;
};

TEST_F(DayTest, WholeRunChangesExactlyWhatTheDaysChange) {
  // rich: a = 1, b = 1000, m = 2; poor: the second worked example.
  Outcome outcome = run.Run();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.detail;

  std::vector<ShopPlayerRec> expected_roster = roster;
  expected_roster[0].SetDayCount(5);
  expected_roster[3].SetDayCount(1);
  EXPECT_EQ(ReadBytes(run / "DATA" / "PLAYER.DAT"), ImageOf(expected_roster));

  std::vector<HostPlayerRec> expected_hosts = hosts;
  expected_hosts[1].SetBank(1000000 + 5 * 1000 * 2 - 105000);
  expected_hosts[2].SetBank(0);
  expected_hosts[2].SetGold(0);
  EXPECT_EQ(ReadBytes(run / "HOST" / "player.dat"), ImageOf(expected_hosts));

  std::string ledger = ReadBytes(run / "DATA" / "Minus.DAT");
  ASSERT_EQ(ledger.size(), 2 * DebtRecord::kSize);
  const DebtRecord debt = RecordAt<DebtRecord>(ledger, 1);
  EXPECT_EQ(debt.Handle().str(), "poor");
  EXPECT_EQ(debt.Amount(), 33000);

  EXPECT_NE(ReadBytes(run / "HOST" / "Mail1.DAT").find("Rich Eats"), std::string::npos);
  EXPECT_NE(ReadBytes(run / "HOST" / "Mail2.DAT").find("YOU NEED TO REPAY US: 33000"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(run / "HOST")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Mail1.DAT", "Mail2.DAT", "player.dat"}));
  std::vector<std::string> data;
  for (const auto& entry : std::filesystem::directory_iterator(run / "DATA")) data.push_back(entry.path().filename());
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{"Minus.DAT", "PLAYER.DAT", "SHOP.CFG", "TALLYRN.JNL"}));

  EXPECT_EQ(run.Text(11, 11, 7), "Finish!");
  EXPECT_EQ(run.Text(17, 12, 5), "2000 ");
}

TEST_F(DayTest, OwnerNotFoundEndsOnlyThatShopsDay) {
  ASSERT_EQ(run.Run().exit_code, 0);
  EXPECT_EQ(RosterRecord(2).bytes, roster[2].bytes);
  // The pass went on to the next record, which was settled.
  EXPECT_EQ(RosterRecord(3).DayCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(run / "HOST" / "Mail3.DAT"));
  EXPECT_EQ(run.random.bounds.size(), 8u);  // two settled shops, none for the ghost
}

TEST_F(DayTest, NotFoundMessageStandsWhereTheCursorWas) {
  run.WriteRoster({roster[2]});
  ASSERT_EQ(run.Run().exit_code, 0);
  EXPECT_EQ(run.Row(12).substr(0, 31), "host\\Player.Dat Not Found Error");
  EXPECT_EQ(run.Text(11, 11, 20), "Getting user record.");
}

TEST_F(DayTest, BreakDuringADayWaitsForItsWriteBack) {
  run.WriteRoster({roster[0], roster[3]});
  // Pressed during the marker wait before the first day.
  run.clock.At(1000000 + 50000, [&] { run.operator_break.pressed = true; });
  // The value lines are written before the day: the break takes them first.
  Outcome first = run.Run();
  EXPECT_EQ(first.exit_code, 255);
  EXPECT_EQ(RosterRecord(0).DayCount(), 4);

  // Pressed while the day is under way: the day is stored, then the stop.
  RunHarness again;
  MakeLikeModule(again, {roster[0], roster[3]}, hosts);
  WriteBytes(again / "HOST" / "Player.DaX", "");  // held by the host game for 10 ms
  again.clock.At(1000000 + 100000 + 5000, [&] { again.operator_break.pressed = true; });
  again.clock.At(1000000 + 100000 + 10000, [&] { std::filesystem::remove(again / "HOST" / "Player.DaX"); });
  Outcome second = again.Run();
  EXPECT_EQ(second.exit_code, 255);
  const ShopPlayerRec stored = RecordAt<ShopPlayerRec>(ReadBytes(again / "DATA" / "PLAYER.DAT"), 0);
  EXPECT_EQ(stored.DayCount(), 5);
  EXPECT_NE(ReadBytes(again / "HOST" / "Mail1.DAT").size(), 0u);
  EXPECT_EQ(again.Text(11, 11, 2), "^C");  // at the "Finish!" line end
  EXPECT_EQ(std::count(again.clock.waits.begin(), again.clock.waits.end(), 400), 0);
}

// A paying shop's change is made under the lock its look-up took, so the
// host game never finds its player file free between the two. What another
// program does meanwhile is still met: a change it made without the lock is
// kept, and a rewrite of the host game's under way (its temporary file's
// lock taken) is waited for with the player file's lock let go, since such
// a rewrite takes the two locks the other way round.
TEST_F(DayTest, PayingShopsChangeIsMadeUnderItsLookUpsLock) {
  using testing::FsCall;
  enum class Meanwhile { kNothing, kWriteWithoutTheLock, kTempLockTaken };
  struct Case {
    const char* what;
    Meanwhile meanwhile;  // what another program does as the shop's journal entry is written
    int32_t gold_added;   // by that program
    int lock_takes;       // of the player file's lock by the run
  };
  const Case cases[] = {
      {"nothing", Meanwhile::kNothing, 0, 1},
      {"the record paid 7 gold without the lock", Meanwhile::kWriteWithoutTheLock, 7, 2},
      {"the host game's rewrite under way", Meanwhile::kTempLockTaken, 0, 2},
  };
  HostPlayerRec plain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunHarness night;
    MakeLikeModule(night, {roster[0]}, hosts);
    const std::filesystem::path host = night / "HOST";
    bool locked_at_mail = false;
    bool waited_unlocked = true;
    night.fs.after_real_call = [&](const testing::FaultyFileSystem::Done& done) {
      if (done.call == FsCall::kSync && done.path.ends_with("Mail1.DAT")) {
        locked_at_mail = std::filesystem::exists(host / "Player.DaX");
      }
      // Between the look-up and the change: the shop's entry, written alone
      // after its checksum.
      const std::string_view written(static_cast<const char*>(done.data), done.call == FsCall::kWrite ? done.result : 0);
      if (!done.path.ends_with("TALLYRN.JNL") || written.find(" shop record=") != 8) return;
      if (c.meanwhile == Meanwhile::kWriteWithoutTheLock) {
        std::string bytes = ReadBytes(host / "player.dat");
        HostPlayerRec rec = RecordAt<HostPlayerRec>(bytes, 1);
        rec.SetGold(rec.Gold() + c.gold_added);
        PutRecordAt(bytes, 1, rec);
        WriteBytes(host / "player.dat", bytes);
      } else if (c.meanwhile == Meanwhile::kTempLockTaken) {
        WriteBytes(host / "Temp.IGX", "");
        night.clock.At(night.clock.MonotonicMicros() + 1000000, [&] { std::filesystem::remove(host / "Temp.IGX"); });
      }
    };
    night.fs.instead_of_waiting = [&](int timeout_ms) {
      waited_unlocked = waited_unlocked && !std::filesystem::exists(host / "Player.DaX");
      night.clock.Pass(timeout_ms);
    };
    const Outcome outcome = night.Run();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.detail;
    EXPECT_TRUE(locked_at_mail);
    EXPECT_TRUE(waited_unlocked) << "waited for the temporary file's lock while holding the player file's";
    int takes = 0;
    for (const auto& call : night.fs.numbered) {
      takes += call.call == FsCall::kOpen && call.creates && call.path.ends_with("Player.DaX") ? 1 : 0;
    }
    EXPECT_EQ(takes, c.lock_takes);
    const HostPlayerRec after = RecordAt<HostPlayerRec>(ReadBytes(host / "player.dat"), 1);
    if (c.meanwhile == Meanwhile::kNothing) {
      plain = after;
      EXPECT_NE(after.Bank(), hosts[1].Bank()) << "the day was not paid";
    } else {
      EXPECT_EQ(after.Gold(), plain.Gold() + c.gold_added);
      EXPECT_EQ(after.Bank(), plain.Bank());
    }
    EXPECT_FALSE(std::filesystem::exists(host / "Player.DaX"));
    EXPECT_FALSE(std::filesystem::exists(host / "Temp.IGX"));
  }
}

// A break (or a signal, which is one) while the day waits for another
// program's lock: before the day's first change it stops the run there,
// and the next run settles the shop; once the day has changed a file, the
// day is stored first.
TEST_F(DayTest, BreakInALockWaitStopsTheRunOnlyBeforeTheDaysFirstChange) {
  using testing::FsCall;
  struct Case {
    const char* what;
    bool after_first_change;
    const char* lock;  // the host game's lock the day waits for
    int shop;          // of the roster
    const char* mail;  // the owner's mail file
  };
  // A paying shop's day takes its last lock before its first change; a
  // debtor's day writes the ledger, lets its locks go and then takes the
  // host file's.
  for (const Case& c : {Case{"held before the day", false, "Player.DaX", 0, "Mail1.DAT"},
                        Case{"taken after the day's ledger", true, "Temp.IGX", 3, "Mail2.DAT"}}) {
    SCOPED_TRACE(c.what);
    RunHarness night;
    MakeLikeModule(night, {roster[c.shop]}, hosts);
    // The host game holds the lock for 2 s; the break is pressed while the
    // run waits for it.
    bool taken = false;
    const auto take_host_lock = [&] {
      taken = true;
      WriteBytes(night / "HOST" / c.lock, "");
      const int64_t now = night.clock.MonotonicMicros();
      night.clock.At(now + 2000000, [&night, &c] { std::filesystem::remove(night / "HOST" / c.lock); });
    };
    night.fs.instead_of_waiting = [&night](int timeout_ms) {
      night.operator_break.pressed = true;
      night.clock.Pass(timeout_ms);
    };
    if (c.after_first_change) {
      night.fs.after_real_call = [&](const testing::FaultyFileSystem::Done& done) {
        if (done.call == FsCall::kSync && done.path.ends_with("Minus.DAT") && !taken) take_host_lock();
      };
    } else {
      take_host_lock();
    }
    EXPECT_EQ(night.Run().exit_code, 255);
    night.fs.after_real_call = nullptr;
    const uint16_t day_count = roster[c.shop].DayCount() + 1;
    const ShopPlayerRec stored = RecordAt<ShopPlayerRec>(ReadBytes(night / "DATA" / "PLAYER.DAT"), 0);
    const bool stored_day = stored.DayCount() == day_count;
    EXPECT_EQ(stored_day, c.after_first_change);
    EXPECT_EQ(ReadBytes(night / "HOST" / "player.dat") != ImageOf(hosts), c.after_first_change);
    EXPECT_EQ(std::filesystem::exists(night / "HOST" / c.mail), c.after_first_change);
    // Before the first change the run waits out no other program's lock;
    // after it, the day waits for the lock and is stored.
    EXPECT_EQ(night.clock.MonotonicMicros() < 1000000 + 2000000, !c.after_first_change);

    // The next run settles what the break left, once.
    night.operator_break.pressed = false;
    std::filesystem::remove(night / "HOST" / c.lock);
    const Outcome again = night.Run();
    EXPECT_EQ(again.exit_code, 0) << again.detail;
    EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(night / "DATA" / "PLAYER.DAT"), 0).DayCount(), day_count);
    const std::string mail = ReadBytes(night / "HOST" / c.mail);
    const std::string shop_name = roster[c.shop].ShopName().str();
    size_t statements = 0;
    for (size_t at = 0; (at = mail.find(shop_name, at)) != std::string::npos; ++at) ++statements;
    EXPECT_EQ(statements, 1u) << mail;
  }
}

// Over a host file of thousands of players whose owners stand last, each
// shop reads the file once; changes another program makes between the
// look-up and the write (to the owner's bank, or the order of the records)
// are kept, and the day goes to the owner wherever it stands then.
TEST_F(DayTest, HostFileIsReadOnceAShopAndChangesMadeInBetweenAreKept) {
  using testing::FsCall;
  std::vector<HostPlayerRec> many;
  for (int i = 0; i < 5000; ++i) many.push_back(MakeHost("Player" + std::to_string(i), 1, 1, 0));
  many.push_back(hosts[1]);  // RICH
  many.push_back(hosts[2]);  // Poor
  const size_t rich = many.size() - 2;
  struct Case {
    const char* what;
    int32_t peer_adds;  // to RICH's bank, after its mail is written
    bool peer_moves;    // RICH's record and the first one change places then
  };
  int32_t unchanged_bank = 0;
  for (const Case& c : {Case{"nobody else writes", 0, false}, Case{"the host game adds to the owner's bank", 7777, false},
                        Case{"the host game moves the owner's record", 0, true}}) {
    SCOPED_TRACE(c.what);
    RunHarness night;
    MakeLikeModule(night, {roster[0], roster[3]}, many);
    const std::string host_path = (night / "HOST" / "player.dat").string();
    int64_t host_bytes_read = 0;
    bool peer_done = false;
    night.fs.after_real_call = [&](const testing::FaultyFileSystem::Done& done) {
      if (done.call == FsCall::kRead && done.path == host_path && done.result > 0) host_bytes_read += done.result;
      const bool changes = c.peer_adds != 0 || c.peer_moves;
      if (!changes || peer_done || done.call != FsCall::kSync ||
          !done.path.ends_with("Mail" + std::to_string(rich) + ".DAT")) {
        return;
      }
      peer_done = true;
      std::vector<HostPlayerRec> now;
      const std::string image = ReadBytes(night / "HOST" / "player.dat");
      for (size_t k = 0; k < image.size() / HostPlayerRec::kSize; ++k) now.push_back(RecordAt<HostPlayerRec>(image, k));
      now[rich].SetBank(now[rich].Bank() + c.peer_adds);
      if (c.peer_moves) std::swap(now[0], now[rich]);
      WriteBytes(night / "HOST" / "player.dat", ImageOf(now));  // in place: the same file
    };
    const Outcome outcome = night.Run();
    night.fs.after_real_call = nullptr;
    ASSERT_EQ(outcome.exit_code, 0) << outcome.detail;
    const std::string image = ReadBytes(night / "HOST" / "player.dat");
    const size_t owner_at = c.peer_moves ? 0 : rich;
    const HostPlayerRec owner = RecordAt<HostPlayerRec>(image, owner_at);
    EXPECT_EQ(owner.Name().str(), "RICH");
    if (c.peer_adds == 0 && !c.peer_moves) {
      unchanged_bank = owner.Bank();
      const int64_t size = static_cast<int64_t>(many.size() * HostPlayerRec::kSize);
      EXPECT_LE(host_bytes_read, 2 * size * 105 / 100) << "two shops read the host file more than once each";
      continue;
    }
    EXPECT_TRUE(peer_done);
    EXPECT_EQ(owner.Bank(), unchanged_bank + c.peer_adds) << "the day or the host game's change was lost";
    const HostPlayerRec other = RecordAt<HostPlayerRec>(image, c.peer_moves ? rich : 0);
    EXPECT_EQ(ImageOf(other), ImageOf(many[0])) << "another player's record was changed";
  }
}

// A name in two spellings is one file, the all-upper one: what the run
// reads is what it writes, and the statement tells what that file holds.
TEST_F(DayTest, TwoSpellingsOfTheHostFileAreOneFile) {
  std::vector<HostPlayerRec> upper = hosts;
  upper[1].SetBank(7);
  WriteBytes(run / "HOST" / "PLAYER.DAT", ImageOf(upper));
  run.WriteRoster({roster[0]});
  ASSERT_EQ(run.Run().exit_code, 0);
  EXPECT_EQ(ReadBytes(run / "HOST" / "player.dat"), ImageOf(hosts));
  const HostPlayerRec settled = RecordAt<HostPlayerRec>(ReadBytes(run / "HOST" / "PLAYER.DAT"), 1);
  // 7 + 10,000 earned leaves 94,993 of the 105,000 to the gold, and a debt.
  EXPECT_EQ(settled.Bank(), 0);
  EXPECT_EQ(settled.Gold(), 0);
  const std::string mail = ReadBytes(run / "HOST" / "Mail1.DAT");
  EXPECT_NE(mail.find("Old bank account: `07\r\n  `2Bank account now: `00\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("YOU NEED TO REPAY US: 94793\r\n"), std::string::npos) << mail;
}

TEST_F(DayTest, TwoSpellingsOfTheLedgerAreOneFile) {
  DebtRecord owed = DebtRecord::Default();
  owed.SetHandle("POOR");
  owed.SetAmount(1000);
  const std::string upper = ImageOf(DebtRecord::Default()) + ImageOf(owed);
  const std::string mixed = ImageOf(DebtRecord::Default());
  WriteBytes(run / "DATA" / "MINUS.DAT", upper);
  WriteBytes(run / "DATA" / "Minus.DAT", mixed);
  run.WriteRoster({roster[3]});
  ASSERT_EQ(run.Run().exit_code, 0);
  EXPECT_EQ(ReadBytes(run / "DATA" / "Minus.DAT"), mixed);
  EXPECT_EQ(RecordAt<DebtRecord>(ReadBytes(run / "DATA" / "MINUS.DAT"), 1).Amount(), 1000 + 33000);
}

// Two host records of one name get the day once: the first as it is now,
// with the day's change, goes over both.
TEST_F(DayTest, NameTwiceInTheHostFileGetsTheDayOnce) {
  hosts.push_back(MakeHost("rich", 9, 5000000, 8));
  WriteBytes(run / "HOST" / "player.dat", ImageOf(hosts));
  run.WriteRoster({roster[0]});
  ASSERT_EQ(run.Run().exit_code, 0);
  HostPlayerRec expected = hosts[1];
  expected.SetBank(1000000 + 5 * 1000 * 2 - 105000);
  EXPECT_EQ(HostRecord(1).bytes, expected.bytes);
  EXPECT_EQ(HostRecord(3).bytes, expected.bytes);
}

TEST_F(DayTest, BreakHeldThroughADayWhoseOwnerIsMissingActsAfterIt) {
  run.WriteRoster({roster[2]});  // the ghost, as the last record
  run.clock.At(1000000 + 100000 + 1, [&] { run.operator_break.pressed = true; });
  WriteBytes(run / "HOST" / "Player.DaX", "");  // held 10 ms, so the press falls inside the day
  run.clock.At(1000000 + 100000 + 10000, [&] { std::filesystem::remove(run / "HOST" / "Player.DaX"); });
  EXPECT_EQ(run.Run().exit_code, 255);
  EXPECT_EQ(run.Row(13).substr(0, 2), "^C");
}

TEST_F(DayTest, UnreadableHostDirectoryStopsWithItsOwnError) {
  struct Case {
    int err;
    int exit_code;
  };
  for (const Case& c : {Case{EIO, 100}, Case{EACCES, 5}, Case{EMFILE, 4}}) {
    SetUp();
    run.fs.faults.clear();
    run.fs.FailOn(testing::FsCall::kList, "HOST", c.err);
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.err;
    EXPECT_NE(outcome.detail.find("cannot read the directory " + (run / "HOST").string()), std::string::npos)
        << outcome.detail;
    std::filesystem::remove(run / "LASTTIME.DAT");
    std::filesystem::remove(run / "DATA" / "TALLYRN.JNL");
  }
}

// Something other than a file where the run opens one stops it with 5 and
// never blocks it; a new ledger is never seen empty.
TEST_F(DayTest, NoFileInAFilesPlaceStopsWithAccessDenied) {
  struct Case {
    const char* name;
    const char* path;
    bool fifo;
  };
  const Case cases[] = {
      {"daily guard FIFO", "LASTTIME.DAT", true},
      {"configuration FIFO", "DATA/SHOP.CFG", true},
      {"host file FIFO", "HOST/player.dat", true},
      {"mail file FIFO", "HOST/Mail1.DAT", true},
      {"ledger's temporary file a directory", "DATA/$$SHOP$$.TMP", false},
  };
  for (const Case& c : cases) {
    SetUp();
    std::filesystem::remove(run / c.path);
    if (c.fifo) {
      ASSERT_EQ(mkfifo((run / c.path).c_str(), 0644), 0);
    } else {
      std::filesystem::create_directory(run / c.path);
    }
    Outcome outcome = run.Run();
    EXPECT_EQ(outcome.exit_code, 5) << c.name;
    EXPECT_NE(outcome.detail.find("not a regular file"), std::string::npos) << c.name << outcome.detail;
    const auto ledger = run / "DATA" / "Minus.DAT";
    if (std::filesystem::exists(ledger)) {
      EXPECT_GE(std::filesystem::file_size(ledger), DebtRecord::kSize) << c.name;
    }
    std::filesystem::remove_all(run / c.path);
    std::filesystem::remove(run / "LASTTIME.DAT");
    std::filesystem::remove(run / "DATA" / "TALLYRN.JNL");
  }
}

TEST_F(DayTest, FailureInTheMiddleOfADayLeavesEveryFileWhole) {
  struct Case {
    const char* name;
    testing::FsCall call;
    const char* path;
    int skip;
  };
  const Case cases[] = {
      {"mail write", testing::FsCall::kWrite, "Mail1.DAT", 0},
      {"host rewrite", testing::FsCall::kWrite, "player.dat", 0},
      {"roster write-back", testing::FsCall::kWrite, "PLAYER.DAT", 0},
      {"ledger rewrite", testing::FsCall::kWrite, "Minus.DAT", 0},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const char* f : {"DATA/Minus.DAT", "HOST/Mail1.DAT", "HOST/Mail2.DAT", "LASTTIME.DAT", "DATA/TALLYRN.JNL"}) {
      std::filesystem::remove(run / f);
    }
    run.fs.faults.clear();
    run.fs.FailOn(c.call, c.path, ENOSPC, c.skip);
    EXPECT_EQ(run.Run().exit_code, 101) << c.name;
    const std::string roster_now = ReadBytes(run / "DATA" / "PLAYER.DAT");
    EXPECT_EQ(roster_now.size(), roster.size() * ShopPlayerRec::kSize) << c.name;
    const std::string host_now = ReadBytes(run / "HOST" / "player.dat");
    EXPECT_EQ(host_now.size(), hosts.size() * HostPlayerRec::kSize) << c.name;
    // A day's host record and roster record are stored together or not at all,
    // unless the stop came between them, in the order of the day.
    if (std::string(c.name) != "roster write-back") {
      EXPECT_EQ(RosterRecord(0).DayCount() == 5, HostRecord(1).Bank() != 1000000) << c.name;
    }
  }
}

}  // namespace
}  // namespace tallyrn

namespace tallyrn {
namespace {

TEST(DriveLetters, GamePathThroughItsVariable) {
  for (bool mapped : {true, false}) {
    testing::RunHarness run;
    std::filesystem::create_directories(run / "dosc" / "DOORS" / "HOST");
    ShopConfig config;
    config.SetGamePath("C:\\DOORS\\HOST\\");
    testing::WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
    run.WriteRoster({testing::MakeShop("bob", "Bob", 1)});
    testing::WriteBytes(run / "dosc" / "DOORS" / "HOST" / "PLAYER.DAT",
                        ImageOf(std::vector{testing::MakeHost("BOB", 0, 1000000)}));
    if (mapped) run.env.vars["TALLYRN_DRIVE_C"] = (run / "dosc").string();
    Outcome outcome = run.Run();
    if (mapped) {
      EXPECT_EQ(outcome.exit_code, 0) << outcome.detail;
      EXPECT_TRUE(std::filesystem::exists(run / "dosc" / "DOORS" / "HOST" / "Mail0.DAT"));
    } else {
      EXPECT_EQ(outcome.exit_code, 3);
      EXPECT_NE(outcome.detail.find("set TALLYRN_DRIVE_C"), std::string::npos) << outcome.detail;
    }
  }
}

}  // namespace
}  // namespace tallyrn
