/*
 * Picks figures and phrase counts out of mail text by plain substring search, which tells upper
 * from lower case.
 */
#include "support/statements.h"

namespace tallyrn::testing {

int64_t StatementValue(const std::string& mail, const std::string& label) {
  size_t at = mail.find(label);
  if (at == std::string::npos) return INT64_MIN;
  return std::stoll(mail.substr(at + label.size()));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search starts one character after the last hit, so overlapping hits count: "aa" stands
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace tallyrn::testing
