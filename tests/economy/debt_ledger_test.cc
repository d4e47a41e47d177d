/*
 * Runs RecordDebt on ledger files in each TestContext's DATA directory and checks what is left on
 * disk, to the byte where a failed write must be undone. The fault tests arm t.fs before the call,
 * take the stop code through StopCode, then look at the ledger and the temporary file that holds
 * the log of the write. Where a torn ledger has to be repaired, an undisturbed run in a second
 * context supplies the expected bytes. FindDebt and SaveDebt are tested on images in memory.
 */
#include "economy/debt_ledger.h"

#include <gtest/gtest.h>

#include "base/crc32.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::MakeShop;
using testing::ReadBytes;
using testing::TestContext;
using testing::WriteBytes;

// The noise has to go in before the setters, or it would overwrite the fields; what the setters
// leave alone then stays non-zero. A `noise` of 0 leaves the record as constructed.
DebtRecord Entry(const std::string& name, const std::string& handle, int32_t amount, uint16_t carried,
                 uint32_t noise = 0) {
  DebtRecord d;
  if (noise != 0) testing::FillNoise(d.bytes, noise);
  d.SetUserName(name);
  d.SetHandle(handle);
  d.SetAmount(amount);
  d.SetCarried(carried);
  return d;
}

std::vector<DebtRecord> Ledger(const std::filesystem::path& path) {
  return WholeRecords<DebtRecord>(ReadBytes(path));
}

TEST(DebtHandleMatches, StripsCodesThenFoldsCase) {
  struct Case {
    const char* stored;
    const char* handle;
    bool match;
  };
  // Codes count on neither side: "b`%ob" loses "`%" and becomes "bob", and in "``bob" the second
  // back-tick is the first one's code character. Blanks do count, so "bob " is another handle.
  const Case cases[] = {{"`2Bob", "bob", true},   {"BOB", "b`%ob", true}, {"bob ", "bob", false},
                        {"``bob", "bob", true},   {"N`xONE", "none", true}, {"bo", "bob", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DebtHandleMatches(Entry("n", c.stored, 0, 0), c.handle), c.match) << c.stored << " / " << c.handle;
  }
}

TEST(RecordDebt, NoLedgerStartsWithTheDefaultRecord) {
  TestContext t;
  RecordDebt(t.ctx, MakeShop("bob", "Bob Smith", 1), 33000, DebtRecord{});
  std::vector<DebtRecord> ledger = Ledger(t / "DATA" / "Minus.DAT");
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].bytes, DebtRecord::Default().bytes);
  EXPECT_EQ(ledger[1].UserName().str(), "Bob Smith");
  EXPECT_EQ(ledger[1].Handle().str(), "bob");
  // 33000 is above 32767, so an amount squeezed through a signed 16-bit value would show here.
  EXPECT_EQ(ledger[1].Amount(), 33000);
  EXPECT_EQ(ledger[1].Carried(), 0);
  // A rewrite that succeeds leaves none of its helper files; after a failed one the .TMP file
  // stays, as the tests below rely on.
  for (const char* left : {"DATA/$$SHOP$$.TMP", "DATA/$$SHOP$$.TMX", "DATA/MINUS.DAX"}) {
    EXPECT_FALSE(std::filesystem::exists(t / left)) << left;
  }
}

TEST(RecordDebt, ExistingEntriesAreReplacedInPlace) {
  struct Case {
    const char* name;
    std::vector<DebtRecord> before;
    std::string handle;
    int32_t debt;
    std::vector<int32_t> amounts_after;
    size_t replaced_first;  // index of the first entry that takes the new record
  };
  // The new amount is the first matching entry's amount plus the debt: 500 + 100 = 600. With
  // duplicates, 10 + 5 = 15 goes into both entries and the second one's 20 is dropped. INT32_MAX -
  // 1 plus 100 stops at INT32_MAX instead of wrapping negative.
  const Case cases[] = {
      {"entry replaced, Carried kept",
       {DebtRecord::Default(), Entry("Old Name", "`2BOB", 500, 77, 5), Entry("Ann", "ann", 9, 1)},
       "bob", 100, {0, 600, 9}, 1},
      {"player without an entry appended",
       {Entry("Ann", "ann", 9, 1)}, "bob", 100, {9, 100}, 1},
      {"duplicates all take the first sum",
       {Entry("B1", "bob", 10, 3), Entry("B2", "BOB", 20, 4)}, "bob", 5, {15, 15}, 0},
      {"handle NONE takes the default's place",
       {DebtRecord::Default()}, "none", 7, {7}, 0},
      {"sum kept in range",
       {Entry("B", "bob", INT32_MAX - 1, 0)}, "bob", 100, {INT32_MAX}, 0},
      {"empty ledger gets no default record",
       {}, "bob", 4, {4}, 0},
  };
  for (const Case& c : cases) {
    TestContext t;
    // The file is written even for an empty `before`: a ledger of zero length exists and gets no
    // default record, unlike the absent one in the test above.
    WriteBytes(t / "DATA" / "minus.dat", ImageOf(c.before));
    const RecordedDebt recorded = RecordDebt(t.ctx, MakeShop(c.handle, "New Name", 1), c.debt, DebtRecord{});
    std::vector<DebtRecord> after = Ledger(t / "DATA" / "minus.dat");
    ASSERT_EQ(after.size(), c.amounts_after.size()) << c.name;
    for (size_t k = 0; k < after.size(); ++k) {
      EXPECT_EQ(after[k].Amount(), c.amounts_after[k]) << c.name << " entry " << k;
      // Entries of other players must come through byte for byte; an appended entry has no
      // counterpart in `before` and is left out.
      if (k < c.before.size() && !DebtHandleMatches(c.before[k], c.handle)) {
        EXPECT_EQ(after[k].bytes, c.before[k].bytes) << c.name << " entry " << k;
      }
    }
    const DebtRecord& written = after[c.replaced_first];
    EXPECT_EQ(written.UserName().str(), "New Name") << c.name;
    EXPECT_EQ(written.Handle().str(), c.handle) << c.name;
    // When `replaced_first` equals the old entry count the entry was appended, so there is no
    // earlier Carried to keep and 0 is expected.
    const uint16_t carried = c.replaced_first < c.before.size() ? c.before[c.replaced_first].Carried() : 0;
    EXPECT_EQ(written.Carried(), carried) << c.name;
    EXPECT_EQ(recorded.old_debt.Carried(), carried) << c.name;
  }
}

TEST(RecordDebt, PartialRecordStopsBeforeTheLedgerIsTouched) {
  TestContext t;
  const std::string bytes = ImageOf(std::vector{Entry("Ann", "ann", 9, 1)}) + "partial";
  WriteBytes(t / "DATA" / "MINUS.DAT", bytes);
  // The 7 bytes of "partial" make no whole record; the run stops with 100 and the ledger keeps
  // even those bytes.
  EXPECT_EQ(t.StopCode([&] { RecordDebt(t.ctx, MakeShop("bob", "B", 1), 5, DebtRecord{}); }), 100);
  EXPECT_EQ(ReadBytes(t / "DATA" / "MINUS.DAT"), bytes);
}

TEST(RecordDebt, FailedCopyBackRestoresImageAndLength) {
  for (bool short_write : {false, true}) {
    TestContext t;
    const std::string bytes = ImageOf(std::vector{DebtRecord::Default(), Entry("Ann", "ann", 9, 1)});
    WriteBytes(t / "DATA" / "MINUS.DAT", bytes);
    // The copy-back fails in two ways, by a write that comes back short and by one refused with
    // ENOSPC; both must stop with 101 and leave the old image.
    if (short_write) t.fs.ShortWriteOn("MINUS.DAT");
    else t.fs.FailOn(testing::FsCall::kWrite, "MINUS.DAT", ENOSPC);
    EXPECT_EQ(t.StopCode([&] { RecordDebt(t.ctx, MakeShop("bob", "B", 1), 5, DebtRecord{}); }), 101);
    EXPECT_EQ(ReadBytes(t / "DATA" / "MINUS.DAT"), bytes) << short_write;
    // The temporary file holds what the write was to put in: its offset,
    // the lengths of the new and the old bytes, then the appended entry
    // (it replaces no bytes) and the log's check.
    const std::string temp = ReadBytes(t / "DATA" / "$$SHOP$$.TMP");
    ASSERT_EQ(temp.size(), 16 + DebtRecord::kSize + 4) << short_write;
    const auto* header = reinterpret_cast<const uint8_t*>(temp.data());
    // The offset field is eight bytes, of which this reads the low four. The old ledger held two
    // records, so the append begins at twice the record size.
    EXPECT_EQ(GetI32(header), 2 * static_cast<int32_t>(DebtRecord::kSize));
    EXPECT_EQ(GetI32(header + 8), static_cast<int32_t>(DebtRecord::kSize));
    EXPECT_EQ(GetI32(header + 12), 0);
    EXPECT_EQ(RecordAt<DebtRecord>(temp.substr(16), 0).Handle().str(), "bob") << short_write;
  }
}

// A write cut short with no way left to put the old bytes back (the disk
// takes nothing more) leaves the ledger torn; the next rewrite puts it back
// from the temporary file, so that the entry is then written once.
TEST(RecordDebt, TornWriteIsPutBackByTheNextRewrite) {
  for (const char* handle : {"ann", "bob"}) {  // a replaced entry, an appended one
    // Both writes cross a sector boundary of the file (bytes 512, 1024),
    // where alone a write can tear.
    const std::string bytes = ImageOf(std::vector{DebtRecord::Default(), Entry("Cy", "cy", 1, 0),
                                                  Entry("Di", "di", 2, 0), Entry("Ann", "ann", 9, 1),
                                                  Entry("Ed", "ed", 3, 0), Entry("Flo", "flo", 4, 0)});
    TestContext clean;
    WriteBytes(clean / "DATA" / "MINUS.DAT", bytes);
    RecordDebt(clean.ctx, MakeShop(handle, "N", 1), 5, DebtRecord{});

    TestContext t;
    WriteBytes(t / "DATA" / "MINUS.DAT", bytes);
    t.fs.ShortWriteOn("MINUS.DAT");
    t.fs.FailOn(testing::FsCall::kWrite, "MINUS.DAT", ENOSPC);
    t.fs.FailOn(testing::FsCall::kTruncate, "MINUS.DAT", EIO);
    EXPECT_EQ(t.StopCode([&] { RecordDebt(t.ctx, MakeShop(handle, "N", 1), 5, DebtRecord{}); }), 101);
    // Without a changed ledger here the comparison below would prove nothing about the repair.
    ASSERT_NE(ReadBytes(t / "DATA" / "MINUS.DAT"), bytes) << handle << ": the write was not torn";
    // The faults go but the context stays: its temporary file is what the next call repairs the
    // ledger from.
    t.fs.faults.clear();
    RecordDebt(t.ctx, MakeShop(handle, "N", 1), 5, DebtRecord{});
    // For "ann" the amount must end as 9 + 5 = 14; adding the debt on top of an already written
    // sum would give 19.
    EXPECT_EQ(ReadBytes(t / "DATA" / "MINUS.DAT"), ReadBytes(clean / "DATA" / "MINUS.DAT")) << handle;
  }
}

// An append that reached the disk as its new length with zeros where its
// record had not arrived (a power cut) is put back by the next rewrite, so
// that the entry is then written once, not after a zero record.
TEST(RecordDebt, AppendThatArrivedAsZerosIsPutBack) {
  const std::string bytes = ImageOf(std::vector{DebtRecord::Default(), Entry("Ann", "ann", 9, 1)});
  TestContext clean;
  WriteBytes(clean / "DATA" / "MINUS.DAT", bytes);
  RecordDebt(clean.ctx, MakeShop("bob", "N", 1), 5, DebtRecord{});
  const std::string done = ReadBytes(clean / "DATA" / "MINUS.DAT");

  TestContext t;
  WriteBytes(t / "DATA" / "MINUS.DAT", bytes + std::string(DebtRecord::kSize, '\0'));
  // A log built by hand in the layout RecordDebt reads: the old length as offset, one record of
  // new bytes, no old bytes, then the entry taken from the undisturbed run.
  std::string log(16, '\0');
  auto* header = reinterpret_cast<uint8_t*>(log.data());
  PutU64(header, bytes.size());
  PutU32(header + 8, static_cast<uint32_t>(DebtRecord::kSize));
  PutU32(header + 12, 0);
  log += done.substr(bytes.size());
  std::string check(4, '\0');
  // The check covers header and entry together, so it is computed once `log` is complete and is
  // kept apart until the file is written.
  PutU32(reinterpret_cast<uint8_t*>(check.data()), Crc32(log));
  WriteBytes(t / "DATA" / "$$SHOP$$.TMP", log + check);
  RecordDebt(t.ctx, MakeShop("bob", "N", 1), 5, DebtRecord{});
  EXPECT_EQ(ReadBytes(t / "DATA" / "MINUS.DAT"), done);
}

TEST(FindAndSaveDebt, OverImages) {
  const std::string ledger = ImageOf(std::vector{Entry("A", "ann", 1, 0), Entry("B", "bob", 2, 0)});
  EXPECT_EQ(FindDebt(ledger, "BOB").value_or(DebtRecord::Default()).Amount(), 2);
  // value_or turns "not found" into the default record, so its bytes stand for a missing entry
  // here.
  EXPECT_EQ(FindDebt(ledger, "carl").value_or(DebtRecord::Default()).bytes, DebtRecord::Default().bytes);
  // "carl" matches neither entry, so the image grows from two records to three.
  EXPECT_EQ(SaveDebt(ledger, Entry("C", "carl", 3, 0), "carl").size(), 3 * DebtRecord::kSize);
}

}  // namespace
}  // namespace tallyrn
