/*
 * Checks the text helpers and CountedString's length limits on literal inputs, with no file or
 * console involved. The cases sit mostly at the edges: empty text, the ends of the letter range,
 * the 255-character limit and the ends of int32_t.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyrn {
namespace {

struct StripCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(StripBacktickCodes, Cases) {
  // long254 has its back-tick at 254 and the code character in the last place, 255; long255 ends
  // in a back-tick with no character left to take.
  const std::string long254 = std::string(253, 'a') + "`b";
  const std::string long255 = std::string(254, 'a') + "`";
  const StripCase cases[] = {
      {"no back-tick", "Plain Name", "Plain Name"},
      {"single back-tick", "`", ""},
      {"ends in code", "Bob`4", "Bob"},
      {"code inside", "`4Bo`%b", "Bob"},
      {"two back-ticks are one code", "``x", "x"},
      {"three back-ticks take the letter", "```x", ""},
      {"back-tick at 254 of 255", long254, std::string(253, 'a')},
      {"back-tick at 255", long255, std::string(254, 'a')},
  };
  for (const StripCase& c : cases) {
    EXPECT_EQ(StripBacktickCodes(c.in).str(), c.out) << c.name;
  }
}

TEST(UpperCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(UpperCase("caf\x82 zz`a").str(), "CAF\x82 ZZ`A");
  EXPECT_EQ(UpperCase("").str(), "");
  // The braces follow "z" in ASCII and the back-tick above comes just before "a", so a range test
  // off by one at either end would show.
  EXPECT_EQ(UpperCase("{az}").str(), "{AZ}");
}

TEST(Spaces, Cases) {
  const std::pair<int16_t, size_t> cases[] = {{0, 0}, {-18, 0}, {1, 1}, {62, 62}, {255, 255}, {300, 255}};
  for (auto [n, len] : cases) {
    CountedString s = Spaces(n);
    EXPECT_EQ(s.length(), len) << "Spaces(" << n << ")";
    EXPECT_EQ(s.str().find_first_not_of(' '), std::string::npos);
  }
}

TEST(IntToStr, Cases) {
  EXPECT_EQ(IntToStr(0).str(), "0");
  EXPECT_EQ(IntToStr(-5).str(), "-5");
  EXPECT_EQ(IntToStr(2147483647).str(), "2147483647");
  // INT32_MIN has no positive counterpart in 32 bits, so negating before printing would not do.
  EXPECT_EQ(IntToStr(INT32_MIN).str(), "-2147483648");
}

TEST(CountedString, JoinsCutAt255AndStoresCutAtCapacity) {
  CountedString a(std::string(200, 'a'));
  CountedString b(std::string(100, 'b'));
  CountedString joined = a + b;
  EXPECT_EQ(joined.length(), 255u);
  // The 200 "a" leave room for 55 of the 100 "b".
  EXPECT_EQ(joined.str().substr(200), std::string(55, 'b'));
  EXPECT_EQ(CountedString(std::string(300, 'x')).length(), 255u);
  EXPECT_EQ(joined.Stored(80).length(), 80u);
  EXPECT_EQ(CountedString("abc").Stored(80).str(), "abc");
}

}  // namespace
}  // namespace tallyrn
