/*
 * Checks that EscapeUnsafeBytes turns control bytes and malformed UTF-8 into visible \xNN text and
 * leaves printable text, backslashes and well-formed UTF-8 as they are.
 */
#include "platform/safe_text.h"

#include <gtest/gtest.h>

namespace tallyrn {
namespace {

TEST(EscapeUnsafeBytes, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The CSI literal is split after \x9b because a hex escape takes in each hex digit that follows,
  // so the 2 would otherwise become part of it.
  const Case cases[] = {
      {"plain text and backslashes stand", "C:\\HOST\\player.dat", "C:\\HOST\\player.dat"},
      {"escape and bell", "\x1b]0;pwned\x07", "\\x1B]0;pwned\\x07"},
      {"line end and delete", "a\r\n\x7f", "a\\x0D\\x0A\\x7F"},
      {"8-bit CSI and OSC", "evil\x9b" "2J\x9d", "evil\\x9B2J\\x9D"},
      {"well-formed UTF-8 stands", "caf\xc3\xa9 \xe2\x96\x91 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x96\x91 \xf0\x9f\x98\x80"},
      {"C1 control as UTF-8", "\xc2\x9b", "\\xC2\\x9B"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"truncated sequence", "\xe2\x96", "\\xE2\\x96"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeUnsafeBytes(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tallyrn
