/*
 * Pins down the byte formats of checked lines, checked records and key=value fields by writing
 * samples, reading them back and then cutting, altering or malforming them. A line carries its
 * CRC-32 as eight hex digits and a blank before the text and finds its own end by the line feed. A
 * record carries the CRC as raw bytes after its content and relies on the caller for its length.
 * Both readers sort input into whole, torn (it ends too early) or damaged (it is all there but
 * wrong), and the tests mostly probe the border between the last two.
 */
#include "platform/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/coding.h"

namespace tallyrn {
namespace {

// "123456789" is the check string of CRC-32, whose value is cbf43926: the
// framing's bytes are pinned by it, as every stored journal and log was
// written with them.
constexpr const char* kCheckString = "123456789";

// Serves the failure messages only. The switch has no default, so a compiler that warns about
// unhandled enumerators points here when a state is added; the final return covers a value outside
// the enum.
const char* StateName(Framed state) {
  switch (state) {
    case Framed::kWhole:
      return "whole";
    case Framed::kTorn:
      return "torn";
    case Framed::kDamaged:
      return "damaged";
  }
  return "?";
}

TEST(CodingCheckedLine, WholeLinesReadBackOneAfterAnother) {
  EXPECT_EQ(CheckedLine(kCheckString), "cbf43926 123456789\n");
  const std::vector<std::string> texts = {"day date=2026-12-25", "x", "span record=3 now= old=62", std::string(5000, 'a')};
  std::string bytes;
  for (const std::string& text : texts) bytes += CheckedLine(text);
  size_t at = 0;
  // Each read starts where the one before ended: the first text has 19 bytes, so its line takes 8
  // + 1 + 19 + 1 = 29 and the second starts at 29. The state is asserted first because a failed
  // read would put all later offsets out.
  for (const std::string& text : texts) {
    const CheckedLineRead read = ReadCheckedLine(bytes, at);
    ASSERT_EQ(read.state, Framed::kWhole) << text;
    EXPECT_EQ(read.text, text);
    at = read.next;
  }
  EXPECT_EQ(at, bytes.size());
  EXPECT_EQ(ReadCheckedLine(bytes, at).state, Framed::kTorn);  // nothing more
}

TEST(CodingCheckedLine, LineCutAnywhereIsTorn) {
  const std::string first = CheckedLine("ledger record=1 amount=5");
  const std::string line = CheckedLine("host record=1 gold=5 bank=6 found=1");
  // Cut 0 leaves nothing after the first line, and the last cut lacks only the line feed. Starting
  // behind a whole line shows that next counts from the start of the bytes, not from the offset
  // read at.
  for (size_t cut = 0; cut < line.size(); ++cut) {
    const std::string bytes = first + line.substr(0, cut);
    const CheckedLineRead read = ReadCheckedLine(bytes, first.size());
    EXPECT_EQ(read.state, Framed::kTorn) << "cut at " << cut;
    EXPECT_EQ(read.next, bytes.size()) << "cut at " << cut;
  }
}

TEST(CodingCheckedLine, DamagedLinesAreToldFromTornOnes) {
  struct Case {
    const char* name;
    std::string bytes;
    Framed state;
  };
  std::string wrong_text = CheckedLine("mail record=1 size=0");
  // Eight digits and a blank come first, so index 12 is the fourth byte of the text: "mail"
  // becomes "maim" under an unchanged check.
  wrong_text[12] ^= 1;
  std::string no_blank = CheckedLine("mail record=1 size=0");
  no_blank[8] = '0';
  // The line feed decides between torn and damaged: forty zeros alone are torn, the same zeros
  // with a line feed are damaged.
  const Case cases[] = {
      {"a changed text", wrong_text, Framed::kDamaged},
      {"no blank after the check", no_blank, Framed::kDamaged},
      {"a check that is not hex", "cbf4392g 123456789\n", Framed::kDamaged},
      {"a check of another text", "cbf43926 123456780\n", Framed::kDamaged},
      {"a check with a sign", "-bf43926 123456789\n", Framed::kDamaged},
      {"a check and no text", CheckedLine("").substr(0, 9) + "\n", Framed::kDamaged},
      {"a short line", "cbf4\n", Framed::kDamaged},
      {"an empty line", "\n", Framed::kDamaged},
      {"zeros a power cut left, then a line end", std::string(40, '\0') + "\n", Framed::kDamaged},
      {"zeros without a line end", std::string(40, '\0'), Framed::kTorn},
      {"a check of upper-case digits", "CBF43926 123456789\n", Framed::kWhole},
  };
  for (const Case& c : cases) {
    const CheckedLineRead read = ReadCheckedLine(c.bytes, 0);
    EXPECT_EQ(read.state, c.state) << c.name << ": " << StateName(read.state);
    if (c.state != Framed::kTorn) {
      EXPECT_EQ(read.next, c.bytes.size()) << c.name;  // the next line is found all the same
    }
  }
}

// No change of one bit reads as a whole line of another text.
TEST(CodingCheckedLine, NoFlippedBitReadsAsAnotherText) {
  const std::string text = "span record=3 offset=0 now=61 old=62";
  const std::string line = CheckedLine(text);
  for (size_t at = 0; at < line.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = line;
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
      const CheckedLineRead read = ReadCheckedLine(bytes, 0);
      // Whole is allowed here, since a flip of the case bit turns a check digit such as 'c' into
      // 'C', which reads as the same value. The text must then be unchanged.
      if (read.state == Framed::kWhole) {
        EXPECT_EQ(read.text, text) << "byte " << at << " bit " << bit;
      }
      if (at + 1 == line.size()) {
        EXPECT_EQ(read.state, Framed::kTorn) << "bit " << bit;  // the line end is gone
      }
    }
  }
}

TEST(CodingCheckedRecord, WholeRecordReadsBack) {
  const std::string record = CheckedRecord(kCheckString);
  EXPECT_EQ(record, std::string(kCheckString) + "\x26\x39\xf4\xcb");  // its CRC-32, little-endian
  // The length passed is that of the content alone, 9, though the record has 13 bytes with its
  // check.
  const CheckedRecordRead read = ReadCheckedRecord(record, 9);
  EXPECT_EQ(read.state, Framed::kWhole);
  EXPECT_EQ(read.record, kCheckString);
  const std::string empty = CheckedRecord("");
  EXPECT_EQ(ReadCheckedRecord(empty, 0).state, Framed::kWhole);
}

TEST(CodingCheckedRecord, RecordCutAnywhereIsTorn) {
  // The explicit size 3 keeps the zero byte, at which a plain literal would end. With the 40
  // letters that makes the 43 passed below.
  const std::string record = CheckedRecord(std::string("\x01\x00\x02", 3) + std::string(40, 'r'));
  for (size_t cut = 0; cut < record.size(); ++cut) {
    EXPECT_EQ(ReadCheckedRecord(record.substr(0, cut), 43).state, Framed::kTorn) << "cut at " << cut;
  }
  // A length longer than the bytes hold (a header a cut left) is torn too.
  EXPECT_EQ(ReadCheckedRecord(record, std::numeric_limits<uint64_t>::max()).state, Framed::kTorn);
}

TEST(CodingCheckedRecord, AnyFlippedBitOrMoreBytesAreDamage) {
  const std::string record = CheckedRecord("offset, lengths, new bytes, old bytes");
  const uint64_t length = record.size() - kRecordCheckBytes;
  for (size_t at = 0; at < record.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = record;
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
      // Unlike in a line, a flip in the check is never harmless, as its bytes are raw and have no
      // second spelling. Nor can a flip look torn, because the length comes from outside the
      // record.
      EXPECT_EQ(ReadCheckedRecord(bytes, length).state, Framed::kDamaged) << "byte " << at << " bit " << bit;
    }
  }
  EXPECT_EQ(ReadCheckedRecord(record + '\0', length).state, Framed::kDamaged);
  // One byte less claimed leaves one byte over, the same mismatch as the appended zero above.
  EXPECT_EQ(ReadCheckedRecord(record, length - 1).state, Framed::kDamaged);
}

TEST(CodingFields, WrittenFieldsReadBack) {
  // The value given to Bytes holds a blank, an equals sign, a line feed and a zero, which would
  // break up the words if written as they are. Hex keeps them out: 'A' is 41, the blank 20, '='
  // 3d.
  FieldsText text("held");
  text.Unsigned("inode", std::numeric_limits<uint64_t>::max())
      .Number("modified", std::numeric_limits<int64_t>::min())
      .Bytes("name", std::string("A =\n\0", 5))
      .Text("date", "2026-12-25")
      .Bytes("none", "");
  EXPECT_EQ(text.name(), "held");
  EXPECT_EQ(text.str(),
            "held inode=18446744073709551615 modified=-9223372036854775808 name=41203d0a00 date=2026-12-25 none=");
  const std::optional<Fields> fields = ReadFields(text.str());
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->name, "held");
  EXPECT_EQ(UnsignedOf(*fields->Value("inode")), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(SignedOf(*fields->Value("modified")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(FromHex(*fields->Value("name")), std::string("A =\n\0", 5));
  EXPECT_EQ(fields->Value("date"), "2026-12-25");
  EXPECT_EQ(fields->Value("none"), "");
  // A missing key gives no value, while "none" above gives an empty one; callers can tell the two
  // apart.
  EXPECT_EQ(fields->Value("missing"), std::nullopt);
}

TEST(CodingFields, FormsOfFields) {
  using Values = std::map<std::string_view, std::string_view>;
  struct Case {
    const char* text;
    bool fields;  // false: not fields
    std::string_view name = {};
    Values values = {};
  };
  const Case cases[] = {
      {"complete", true, "complete"},
      {"", true, ""},
      {"run token=", true, "run", {{"token", ""}}},
      {"run a=1=2", true, "run", {{"a", "1=2"}}},
      {"run =1", true, "run", {{"", "1"}}},
      {"run a=1 a=2", true, "run", {{"a", "1"}}},  // the first of a key stands
      {"run a=1 b", false},
      {"run a=1  b=2", false},  // an empty word between two blanks
      {"run a=1 ", false},
      {"run ", false},
  };
  // A word splits at its first '=', so "a=1=2" gives key "a" and value "1=2". Key and value may
  // each be empty, but a word without '=' refuses the whole text, not just that word.
  for (const Case& c : cases) {
    const std::optional<Fields> fields = ReadFields(c.text);
    ASSERT_EQ(fields.has_value(), c.fields) << '"' << c.text << '"';
    if (!fields.has_value()) continue;
    EXPECT_EQ(fields->name, c.name) << c.text;
    EXPECT_EQ(fields->values, c.values) << c.text;
  }
}

TEST(CodingFields, NumbersAreWholeDecimalsInRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> signed_value;
    std::optional<uint64_t> unsigned_value;
  };
  // The limits are tried on both sides: 2^63 fits only the unsigned reader, 2^64 neither. A
  // refused text gives no value rather than a clamped or partly read number, so "12x" is not 12.
  const Case cases[] = {
      {"0", 0, 0u},
      {"42", 42, 42u},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807u},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"12x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignedOf(c.text), c.signed_value) << '"' << c.text << '"';
    EXPECT_EQ(UnsignedOf(c.text), c.unsigned_value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tallyrn
