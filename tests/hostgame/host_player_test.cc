#include "hostgame/host_player.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crc32.h"
#include "platform/coding.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::FsCall;
using testing::MakeHost;
using testing::ReadBytes;
using testing::TestContext;
using testing::WriteBytes;

TEST(FindHostPlayer, MatchingRule) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string handle;
    bool found;
    uint32_t index;
  };
  const Case cases[] = {
      {"small letters find capitals", {"Ann", "BOB"}, "bob", true, 1},
      {"mixed case", {"bOb"}, "BoB", true, 0},
      {"accented letters only when identical", {"J\x82R\x94ME"}, "j\x82r\x94me", true, 0},
      {"accented letters not folded", {"J\x90R\x94ME"}, "j\x82r\x94me", false, 1},
      {"back-tick code not folded", {"bob"}, "`2bob", false, 1},
      {"trailing blank counts", {"bob"}, "bob ", false, 1},
      {"first of two matches", {"x", "Bob", "BOB"}, "bob", true, 1},
      {"empty file", {}, "bob", false, 0},
  };
  for (const Case& c : cases) {
    TestContext t;
    std::vector<HostPlayerRec> records;
    for (size_t i = 0; i < c.names.size(); ++i) records.push_back(MakeHost(c.names[i], 10 * i, 0, 1 + i));
    WriteBytes(t / "player.dat", ImageOf(records));
    const HostLookup look = FindHostPlayer(t.ctx, "", c.handle, MakeHost("untouched", 0, 0));
    EXPECT_EQ(look.found, c.found) << c.name;
    EXPECT_EQ(look.index, c.found ? c.index : c.names.size()) << c.name;
    if (c.found) {
      EXPECT_EQ(look.record.bytes, records[c.index].bytes) << c.name;
    }
    if (!c.found) {
      EXPECT_EQ(look.record.Name().str(), records.empty() ? "untouched" : c.names.back()) << c.name;
      EXPECT_EQ(t.Row(1).substr(0, 26), "Player.Dat Not Found Error") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(t / "player.daX")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(t / "Player.DaX")) << c.name;
  }
}

TEST(FindHostPlayer, FailuresStop) {
  TestContext t;
  EXPECT_EQ(t.StopCode([&] { FindHostPlayer(t.ctx, "", "bob"); }), 2);
  EXPECT_TRUE(std::filesystem::exists(t / "Player.DaX"));  // left for others to break as stale

  TestContext partial;
  WriteBytes(partial / "player.dat", ImageOf(std::vector{MakeHost("ann", 0, 0)}) + "short");
  EXPECT_EQ(partial.StopCode([&] { FindHostPlayer(partial.ctx, "", "bob"); }), 100);
  EXPECT_TRUE(FindHostPlayer(partial.ctx, "", "ann").found);
}

TEST(FindHostPlayer, PositionBeyond255IsKept) {
  TestContext t;
  std::vector<HostPlayerRec> records(300, MakeHost("someone", 0, 0));
  records[256] = MakeHost("bob", 1, 2);
  WriteBytes(t / "player.dat", ImageOf(records));
  const HostLookup look = FindHostPlayer(t.ctx, "", "BOB");
  ASSERT_TRUE(look.found);
  EXPECT_EQ(look.index, 256u);
}

class SaveHostPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records = {MakeHost("ann", 5, 6, 11), MakeHost("Bob", 100, 1000, 12), MakeHost("carl", 7, 8, 13),
               MakeHost("BOB", 30, 40, 14)};
    WriteBytes(t / "player.dat", ImageOf(records));
    found = records[1];
    settled = found;
    settled.SetGold(150);   // +50
    settled.SetBank(900);   // -100
  }
  // The first match with the day's change, over both matches: Bob's day
  // is paid once.
  std::string Expected() const {
    std::vector<HostPlayerRec> after = records;
    after[1].SetGold(150);
    after[1].SetBank(900);
    after[3] = after[1];
    return ImageOf(after);
  }

  // Saves the day as the settled record's change from the one found.
  StepOutcome SaveSettled(const CountedString& handle) {
    return SaveHostPlayer(t.ctx, {"", handle, int64_t{settled.Gold()} - found.Gold(),
                                  int64_t{settled.Bank()} - found.Bank()});
  }

  TestContext t;
  std::vector<HostPlayerRec> records;
  HostPlayerRec found, settled;
};

TEST_F(SaveHostPlayerTest, FirstMatchWithTheDaysChangeGoesOverEveryMatch) {
  struct stat before;
  ASSERT_EQ(chmod((t / "player.dat").c_str(), 0640), 0);
  ASSERT_EQ(stat((t / "player.dat").c_str(), &before), 0);
  SaveSettled("bob");
  EXPECT_EQ(ReadBytes(t / "player.dat"), Expected());
  struct stat after;
  ASSERT_EQ(stat((t / "player.dat").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  for (const char* left : {"Temp.IGM", "Temp.IGX", "Player.DaX", "player.daX"}) {
    EXPECT_FALSE(std::filesystem::exists(t / left)) << left;
  }
}

TEST_F(SaveHostPlayerTest, ChangeByAnotherProgramBetweenFindAndSaveSurvives) {
  // The host game paid Bob 7 gold and changed another byte of his record.
  records[1].SetGold(107);
  records[1].bytes[200] ^= 0xFF;
  WriteBytes(t / "player.dat", ImageOf(records));
  SaveSettled("bob");
  const HostPlayerRec now = RecordAt<HostPlayerRec>(ReadBytes(t / "player.dat"), 1);
  EXPECT_EQ(now.Gold(), 157);
  EXPECT_EQ(now.Bank(), 900);
  EXPECT_EQ(now.bytes[200], records[1].bytes[200]);
}

TEST_F(SaveHostPlayerTest, OverflowIsKeptInRange) {
  records[1].SetBank(INT32_MAX - 10);
  WriteBytes(t / "player.dat", ImageOf(records));
  settled.SetBank(found.Bank() + 50);
  SaveSettled("bob");
  const HostPlayerRec now = RecordAt<HostPlayerRec>(ReadBytes(t / "player.dat"), 1);
  EXPECT_EQ(now.Bank(), INT32_MAX);
}

TEST_F(SaveHostPlayerTest, NoMatchRewritesTheSameRecords) {
  SaveSettled("nobody");
  EXPECT_EQ(ReadBytes(t / "player.dat"), ImageOf(records));
}

TEST_F(SaveHostPlayerTest, FailureAtEachStepLeavesTheFileWhole) {
  struct Case {
    const char* name;
    FsCall call;
    const char* path;
    int err;
    int skip;
    bool short_write;
    int exit_code;
  };
  const Case cases[] = {
      {"temp lock", FsCall::kOpen, "Temp.IGX", ENOSPC, 0, false, 101},
      {"player lock", FsCall::kOpen, "Player.DaX", EACCES, 0, false, 5},
      {"open player file", FsCall::kOpen, "player.dat", EMFILE, 0, false, 4},
      {"read player file", FsCall::kRead, "player.dat", EIO, 0, false, 100},
      {"create temp", FsCall::kOpen, "Temp.IGM", EROFS, 0, false, 5},
      {"write temp", FsCall::kWrite, "Temp.IGM", ENOSPC, 0, false, 101},
      {"short write of temp", FsCall::kWrite, "Temp.IGM", 0, 0, true, 101},
      {"sync temp", FsCall::kSync, "Temp.IGM", EIO, 0, false, 101},
      {"write player file", FsCall::kWrite, "player.dat", EIO, 0, false, 101},
      {"short write of player file", FsCall::kWrite, "player.dat", 0, 0, true, 101},
      {"sync player file", FsCall::kSync, "player.dat", EIO, 0, false, 101},
      {"close player file", FsCall::kClose, "player.dat", EIO, 0, false, 101},
      {"release player lock", FsCall::kUnlink, "Player.DaX", EPERM, 0, false, 5},
      {"remove temp", FsCall::kUnlink, "Temp.IGM", EBUSY, 0, false, EBUSY},
  };
  for (const Case& c : cases) {
    SetUp();
    std::filesystem::remove(t / "Temp.IGM");
    for (const char* lock : {"Temp.IGX", "Player.DaX"}) std::filesystem::remove(t / lock);
    t.fs.faults.clear();
    if (c.short_write) t.fs.ShortWriteOn(c.path, c.skip);
    else t.fs.FailOn(c.call, c.path, c.err, c.skip);
    EXPECT_EQ(t.StopCode([&] { SaveSettled("bob"); }), c.exit_code) << c.name;
    const std::string now = ReadBytes(t / "player.dat");
    EXPECT_TRUE(now == ImageOf(records) || now == Expected()) << c.name;
    // Whenever the new image is not complete in the file, the temp holds it.
    if (now != Expected() && std::filesystem::exists(t / "Temp.IGM") &&
        std::filesystem::file_size(t / "Temp.IGM") == now.size()) {
      EXPECT_EQ(ReadBytes(t / "Temp.IGM"), Expected()) << c.name;
    }
  }
}

TEST_F(SaveHostPlayerTest, PartialRecordStopsBeforeTheFileIsTouched) {
  WriteBytes(t / "player.dat", ImageOf(records) + "abc");
  EXPECT_EQ(t.StopCode([&] { SaveSettled("bob"); }), 100);
  EXPECT_EQ(ReadBytes(t / "player.dat"), ImageOf(records) + "abc");
  EXPECT_EQ(ReadBytes(t / "Temp.IGM"), "");  // nothing was to be written yet
  EXPECT_TRUE(std::filesystem::exists(t / "Temp.IGX"));
  EXPECT_TRUE(std::filesystem::exists(t / "Player.DaX"));
}

// A rewrite stopped with its span log left in the temporary file: the next
// rewrite puts the span's old bytes back only where the file shows that
// write torn as a stop or a power cut tears one, at the file's sector
// boundaries (or zeros where its data never arrived); a record a peer
// changed since is never put back, even where the change restores the old
// value of one field.
TEST(SaveHostPlayer, StoppedWriteIsPutBackOnlyWhereItsSectorsShowItTorn) {
  // "bob" stands twice, so the span runs from the first record to the
  // fourth (bytes 0 to 944), across the sector boundary at 512.
  const std::vector<HostPlayerRec> records = {MakeHost("bob", 500, 600, 1), MakeHost("cy", 3, 4, 2),
                                              MakeHost("di", 5, 6, 3), MakeHost("BOB", 500, 600, 4),
                                              MakeHost("zed", 7, 8, 5)};
  const size_t span = 4 * HostPlayerRec::kSize;
  const std::string old = ImageOf(records).substr(0, span);
  std::vector<HostPlayerRec> paid = records;
  for (size_t k : {0, 3}) {
    paid[k].SetGold(400);
    paid[k].SetBank(0);
  }
  const std::string now = ImageOf(paid).substr(0, span);
  std::vector<HostPlayerRec> given_back = paid;  // the host game gave the first bob 100 gold back
  given_back[0].SetGold(500);
  const std::string peer = ImageOf(given_back).substr(0, span);
  struct Case {
    const char* name;
    std::string there;  // the span's bytes as the stop left them
    std::string after;  // as the next rewrite leaves them
  };
  const Case cases[] = {
      {"whole", now, now},
      {"first sector new, the rest old", now.substr(0, 512) + old.substr(512), old},
      {"first sector old, the rest new", old.substr(0, 512) + now.substr(512), old},
      {"the rest zeros", now.substr(0, 512) + std::string(span - 512, '\0'), old},
      {"whole, then a peer's change", peer, peer},
      {"torn, then a peer's change", peer.substr(0, 512) + old.substr(512), peer.substr(0, 512) + old.substr(512)},
  };
  std::string log(16, '\0');
  auto* header = reinterpret_cast<uint8_t*>(log.data());
  PutU64(header, 0);
  PutU32(header + 8, static_cast<uint32_t>(now.size()));
  PutU32(header + 12, static_cast<uint32_t>(old.size()));
  log += now + old;
  std::string check(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(check.data()), Crc32(log));
  log += check;
  const WrittenSpan journalled{0, now, old};
  // The log in the temporary file, synced there; or in the journal, with
  // the temporary file as a power cut may leave it unsynced (its last
  // sector never written), which is no log.
  for (bool in_journal : {false, true}) {
    for (const Case& c : cases) {
      TestContext t;
      std::string file = ImageOf(records);
      file.replace(0, span, c.there);
      WriteBytes(t / "player.dat", file);
      std::string temp = log;
      if (in_journal) std::fill(temp.begin() + static_cast<long>(temp.size() / 512 * 512), temp.end(), '\0');
      WriteBytes(t / "Temp.IGM", temp);
      // A span in the journal comes with the read before it: zed's record
      // as the file holds it, so the step is still to be written.
      StepJournal<HostRead> journal;
      if (in_journal) journal.begun = {{records[4].Gold(), records[4].Bank(), true}, journalled};
      SaveHostPlayer(t.ctx, {"", "zed", 1, 0}, journal);
      EXPECT_TRUE(ReadBytes(t / "player.dat").substr(0, span) == c.after)
          << c.name << (in_journal ? ", the log in the journal" : "");
    }
  }
}

// What a rewrite tells its recorder of the span it writes.
class SpanRecorder : public StepRecorder {
 public:
  void Record(const LedgerRead&) override {}
  void Record(const MailRead&) override {}
  void Record(const HostRead&) override {}
  void Record(const WrittenSpan& span) override { spans.push_back(span); }
  std::vector<WrittenSpan> spans;
};

// The span's log is on the disk before the host file is touched: a short
// one in the recorder's journal (which syncs it just before the write), so
// the temporary file need not be synced; a long one (a name standing twice,
// far apart) in the temporary file, synced.
TEST(SaveHostPlayer, TheSpansLogIsOnTheDiskBeforeTheWrite) {
  struct Case {
    const char* name;
    size_t second_match;  // 0: none
    bool journalled;
  };
  const Case cases[] = {{"one record", 0, true}, {"two records far apart", 20, false}};
  for (const Case& c : cases) {
    TestContext t;
    std::vector<HostPlayerRec> records;
    for (uint32_t k = 0; k < 30; ++k) records.push_back(MakeHost("p" + std::to_string(k), 1, 2, k + 1));
    records[3] = MakeHost("zed", 7, 8, 50);
    if (c.second_match != 0) records[c.second_match] = MakeHost("ZED", 9, 9, 51);
    WriteBytes(t / "player.dat", ImageOf(records));
    SpanRecorder recorder;
    SaveHostPlayer(t.ctx, {"", "zed", 1, 0}, {.recorder = &recorder, .begun = std::nullopt});
    ASSERT_EQ(recorder.spans.size(), c.journalled ? 1u : 0u) << c.name;
    if (c.journalled) {
      EXPECT_EQ(recorder.spans[0].offset, 3 * HostPlayerRec::kSize) << c.name;
    }
    bool temp_synced = false;
    bool host_written = false;
    for (const auto& call : t.fs.numbered) {
      if (call.path.find("player.dat") != std::string::npos && call.call == testing::FsCall::kWrite) {
        host_written = true;
        break;
      }
      if (call.path.find("Temp.IGM") != std::string::npos && call.call == testing::FsCall::kSync) temp_synced = true;
    }
    EXPECT_TRUE(host_written) << c.name;
    EXPECT_EQ(temp_synced, !c.journalled) << c.name;
  }
}

}  // namespace
}  // namespace tallyrn
