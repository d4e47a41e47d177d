/*
 * Pins the byte layout of ShopPlayerRec and DebtRecord by setting raw bytes and reading them
 * through the accessors, and by storing through the setters and looking at the bytes around them.
 * Noise fills the records first, so that a wrong offset or a stray write shows.
 */
#include "economy/records.h"

#include <gtest/gtest.h>

#include "support/module.h"

namespace tallyrn {
namespace {

TEST(ShopPlayerRec, FieldsAtTheirOffsets) {
  ShopPlayerRec rec;
  testing::FillNoise(rec.bytes, 7);
  rec.bytes[0] = 3;
  std::memcpy(&rec.bytes[1], "Bob", 3);
  rec.bytes[419] = 1;
  // Low byte first: 0x34 then 0x12 reads as 0x1234.
  rec.bytes[420] = 0x34;
  rec.bytes[421] = 0x12;
  // Workers count from 1 in slots of 31 bytes from 422, so the 20th starts at 422 + 589 = 1011.
  size_t slot20 = 422 + 31 * 19;
  rec.bytes[slot20 + 22] = 0xFE;
  rec.bytes[slot20 + 23] = 0xFF;
  rec.bytes[slot20 + 24] = 0xFF;
  rec.bytes[slot20 + 25] = 0xFF;
  rec.bytes[slot20 + 30] = 2;
  EXPECT_EQ(rec.Handle().str(), "Bob");
  EXPECT_EQ(rec.ShopKind(), 1);
  EXPECT_EQ(rec.DayCount(), 0x1234);
  EXPECT_EQ(rec.Worker(20).Wage(), -2);
  EXPECT_EQ(rec.Worker(20).WorkerKind(), 2);
  EXPECT_EQ(rec.Worker(20).FactorB(), rec.bytes[slot20 + 27]);
}

TEST(ShopPlayerRec, ChangingTheDayCountKeepsEveryOtherByte) {
  ShopPlayerRec rec;
  testing::FillNoise(rec.bytes, 42);
  const ShopPlayerRec before = rec;
  rec.SetDayCount(static_cast<uint16_t>(rec.DayCount() + 1));
  for (size_t i = 0; i < ShopPlayerRec::kSize; ++i) {
    if (i != 420 && i != 421) {
      EXPECT_EQ(rec.bytes[i], before.bytes[i]) << "byte " << i;
    }
  }
}

TEST(CountedField, StoreKeepsBytesAfterTheTextAndCutsAtCapacity) {
  DebtRecord rec;
  testing::FillNoise(rec.bytes, 3);
  const DebtRecord before = rec;
  rec.SetHandle("ab");
  EXPECT_EQ(rec.bytes[81], 2);
  // "ab" takes bytes 82 and 83 behind its length byte; 84 is the first that must survive.
  EXPECT_EQ(rec.bytes[84], before.bytes[84]);
  rec.SetUserName(std::string(100, 'n'));
  EXPECT_EQ(rec.UserName().length(), 80u);
  EXPECT_EQ(rec.bytes[81], 2);  // the handle after it is untouched
  // A length byte above the capacity reads no more than the capacity.
  rec.bytes[0] = 200;
  EXPECT_EQ(rec.UserName().length(), 80u);
}

TEST(DebtRecord, DefaultRecord) {
  DebtRecord d = DebtRecord::Default();
  EXPECT_EQ(d.UserName().str(), "NONE");
  EXPECT_EQ(d.Handle().str(), "NONE");
  EXPECT_EQ(d.Amount(), 0);
  EXPECT_EQ(d.Carried(), 0);
}

}  // namespace
}  // namespace tallyrn
