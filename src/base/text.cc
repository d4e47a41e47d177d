/*
 * Builds its results as std::string and returns them as CountedString, whose constructor does the
 * cutting at 255, so the arguments are never changed.
 */
#include "base/text.h"

#include <string>

namespace tallyrn {

CountedString UpperCase(const CountedString& s) {
  std::string out = s.str();
  for (char& c : out) c = static_cast<char>(UpperCaseByte(static_cast<unsigned char>(c)));
  return CountedString(out);
}

CountedString Spaces(int16_t n) {
  if (n <= 0) return CountedString();
  // 300 blanks are built in full and then cut to 255 by the constructor.
  return CountedString(std::string(static_cast<size_t>(n), ' '));
}

CountedString IntToStr(int32_t v) { return CountedString(std::to_string(v)); }

CountedString StripBacktickCodes(const CountedString& s) {
  const std::string& in = s.str();
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '`') {
      ++i;  // the code's second character goes with it
      continue;
    }
    out += in[i];
  }
  return CountedString(out);
}

}  // namespace tallyrn
