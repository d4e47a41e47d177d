// The run on file systems that answer as network shares do: no hard links
// (EPERM), no exclusive rename (EINVAL), a taken name answered with EPERM or
// EIO rather than EEXIST, names that fold case, open files that cannot be
// removed or renamed (EBUSY).

#include <fcntl.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "economy/debt_ledger.h"
#include "hostgame/locks.h"
#include "support/harness.h"
#include "support/night_module.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;
using testing::FsCall;
using testing::MakeShop;
using testing::ReadBytes;
using testing::TestContext;
using testing::WriteBytes;

struct ShareMode {
  const char* name;
  FaultyFileSystem::Share share;
};

// The shares that give a new file its name other than by a hard link.
const ShareMode kNoLinkShares[] = {
    {"links refused", {.refuses_links = true}},
    {"links and exclusive renames refused", {.refuses_links = true, .refuses_noreplace = true}},
    {"as smbnetfs",
     {.refuses_links = true, .refuses_noreplace = true, .taken_create_err = EIO, .folds_case = true,
      .busy_while_open = true}},
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

DebtRecord Entry(const std::string& handle, int32_t amount) {
  DebtRecord d;
  d.SetHandle(handle);
  d.SetUserName("User " + handle);
  d.SetAmount(amount);
  return d;
}

TEST(ShareModes, FirstDebtMakesTheLedgerWholeUnderItsName) {
  for (const ShareMode& mode : kNoLinkShares) {
    TestContext t;
    t.fs.share = mode.share;
    const fs::path ledger = t / "DATA" / "Minus.DAT";
    // Whenever the name is there, it holds whole records, at least the
    // default one: no program ever finds the ledger empty or part written.
    std::string partial;
    t.fs.before_each_call = [&] {
      std::error_code ec;
      const uintmax_t size = fs::file_size(ledger, ec);
      if (!ec && (size == 0 || size % DebtRecord::kSize != 0)) partial = std::to_string(size) + " bytes";
    };
    RecordDebt(t.ctx, MakeShop("bob", "Bob Smith", 1), 33000, DebtRecord{});
    EXPECT_EQ(partial, "") << mode.name << ": the ledger was seen part written";
    const std::vector<DebtRecord> entries = WholeRecords<DebtRecord>(ReadBytes(ledger));
    ASSERT_EQ(entries.size(), 2u) << mode.name;
    EXPECT_EQ(entries[0].bytes, DebtRecord::Default().bytes) << mode.name;
    EXPECT_EQ(entries[1].Amount(), 33000) << mode.name;
    for (const char* left : {"DATA/$$SHOP$$.TMP", "DATA/$$SHOP$$.TMX", "DATA/MINUS.DAX"}) {
      EXPECT_FALSE(fs::exists(t / left)) << mode.name << ": " << left;
    }
  }
}

TEST(ShareModes, LedgerAnotherProgramMadeMeanwhileIsTheOneUsed) {
  for (const ShareMode& mode : kNoLinkShares) {
    TestContext t;
    t.fs.share = mode.share;
    const fs::path theirs = t / "DATA" / "MINUS.DAT";
    // Another program, which takes no lock, makes the ledger after the run
    // found none, while the run's new one is being written.
    bool made = false;
    t.fs.after_real_call = [&](const FaultyFileSystem::Done& done) {
      if (made || done.call != FsCall::kClose || !EndsWith(done.path, "$$SHOP$$.TMP")) return;
      made = true;
      WriteBytes(theirs, ImageOf(Entry("alice", 7)));
    };
    RecordDebt(t.ctx, MakeShop("bob", "Bob Smith", 1), 33000, DebtRecord{});
    ASSERT_TRUE(made) << mode.name;
    // Its file, with the day's entry added; the run's made nothing beside it.
    const std::vector<DebtRecord> entries = WholeRecords<DebtRecord>(ReadBytes(theirs));
    ASSERT_EQ(entries.size(), 2u) << mode.name;
    EXPECT_EQ(entries[0].Handle().str(), "alice") << mode.name;
    EXPECT_EQ(entries[1].Handle().str(), "bob") << mode.name;
    EXPECT_FALSE(fs::exists(t / "DATA" / "Minus.DAT") && !mode.share.folds_case) << mode.name;
    EXPECT_FALSE(fs::exists(t / "DATA" / "$$SHOP$$.TMP")) << mode.name;
  }
}

// The lock "DATA\MINUS.DAX" held by another program for its first `held`
// calls of the run's, then let go.
struct HeldElsewhere {
  TestContext& t;
  fs::path lock;
  int64_t until_call;
  bool let_go = false;
  HeldElsewhere(TestContext& context, const std::string& spelling, int64_t held)
      : t(context), lock(context / "DATA" / spelling), until_call(held) {
    WriteBytes(lock, "");
    t.fs.before_each_call = [this] {
      if (!let_go && t.fs.calls >= until_call) let_go = fs::remove(lock);
    };
  }
};

TEST(ShareModes, LockTakenElsewhereIsWaitedForWhateverTheShareAnswers) {
  struct Case {
    const char* name;
    FaultyFileSystem::Share share;
    const char* their_spelling;
  };
  const Case cases[] = {
      {"EPERM, as sshfs", {.taken_create_err = EPERM}, "MINUS.DAX"},
      {"EIO, as smbnetfs", {.taken_create_err = EIO}, "MINUS.DAX"},
      {"EIO, another spelling on a share that folds case", {.taken_create_err = EIO, .folds_case = true}, "minus.dax"},
      {"EEXIST, another spelling on a share that folds case", {.folds_case = true}, "minus.dax"},
  };
  for (const Case& c : cases) {
    TestContext t;
    t.fs.share = c.share;
    HeldElsewhere other(t, c.their_spelling, 40);
    const HeldLock held = LockFile(t.ctx, CountedString("DATA\\MINUS.DAT"));
    EXPECT_GE(t.fs.calls, 40) << c.name << ": taken while the other program held it";
    EXPECT_TRUE(fs::exists(held.path())) << c.name;
    EXPECT_LT(t.clock.MonotonicMicros(), kStaleLockMicros) << c.name << ": waited out as stale";
  }
}

TEST(ShareModes, LockLetGoBetweenTheRefusalAndTheLookIsTaken) {
  for (int err : {EPERM, EIO}) {
    TestContext t;
    t.fs.share.taken_create_err = err;
    const fs::path lock = t / "DATA" / "MINUS.DAX";
    WriteBytes(lock, "");
    // Let go right after the run's second refused create, before its look.
    int refused = 0;
    t.fs.before_each_call = [&] {
      const auto& last = t.fs.numbered;
      if (!last.empty() && last.back().call == FsCall::kOpen && last.back().creates && EndsWith(last.back().path, "MINUS.DAX") &&
          fs::exists(lock) && ++refused == 2) {
        fs::remove(lock);
      }
    };
    const HeldLock held = LockFile(t.ctx, CountedString("DATA\\MINUS.DAT"));
    EXPECT_TRUE(fs::exists(held.path())) << err;
  }
}

TEST(ShareModes, RefusedCreateWithNothingThereStillStops) {
  for (int err : {EPERM, EIO}) {
    TestContext t;
    t.fs.share.taken_create_err = err;
    t.fs.FailOn(FsCall::kOpen, "MINUS.DAX", err);
    EXPECT_EQ(t.StopCode([&] { (void)LockFile(t.ctx, CountedString("DATA\\MINUS.DAT")); }), err == EPERM ? 5 : 101) << err;
  }
}

// A run stopped by a break on a share that lets go of closed files late
// takes its lock with it: the next start goes on with the night.
TEST(ShareModes, StoppedRunLeavesNoLockWhereClosedFilesStayBusy) {
  testing::RunHarness run;
  run.fs.share = kNoLinkShares[2].share;
  run.fs.share.busy_after_close = 3;
  testing::MakeNightModule(run, false);
  run.clock.At(1000000 + 50000, [&] { run.operator_break.pressed = true; });
  ASSERT_EQ(run.Run().exit_code, 255);
  EXPECT_FALSE(std::filesystem::exists(run / "DATA" / "TALLYRN.RUN"));
  run.operator_break.pressed = false;
  const Outcome again = run.Run();
  EXPECT_EQ(again.exit_code, 0) << again.detail;
}

TEST(ShareModes, NightEndsAsOnThisMachinesFileSystem) {
  const ShareMode modes[] = {
      kNoLinkShares[0], kNoLinkShares[1], kNoLinkShares[2],
      {"as sshfs", {.taken_create_err = EPERM, .numbers_names_apart = true}},
      {"as smbnetfs, letting go of closed files late",
       {.refuses_links = true, .refuses_noreplace = true, .taken_create_err = EIO, .folds_case = true,
        .busy_while_open = true, .busy_after_close = 3}},
  };
  for (bool ledger_exists : {false, true}) {
    testing::RunHarness reference;
    testing::MakeNightModule(reference, ledger_exists);
    ASSERT_EQ(reference.Run().exit_code, 0);
    for (const ShareMode& mode : modes) {
      testing::RunHarness run;
      run.fs.share = mode.share;
      testing::MakeNightModule(run, ledger_exists);
      const Outcome outcome = run.Run();
      EXPECT_EQ(outcome.exit_code, 0) << mode.name << ": " << outcome.detail;
      EXPECT_EQ(testing::Differences(testing::ModuleFiles(reference), testing::ModuleFiles(run)), "")
          << mode.name << (ledger_exists ? ", with a ledger" : ", without a ledger");
    }
  }
}

}  // namespace
}  // namespace tallyrn
