/*
 * Words the errors getopt_long reports: OptionFault picks the message, and OptionName spells the
 * option as the user wrote it.
 */
#include "platform/options.h"

namespace tallyrn {

std::string OptionName(int val, const std::string& word, const option* long_options) {
  if (word.starts_with("--")) {
    // The table must end with an entry whose name is null, which stops this loop.
    for (const option* o = long_options; o->name != nullptr; ++o) {
      if (o->val == val) return std::string("--") + o->name;
    }
  }
  return std::string("-") + static_cast<char>(val);
}

std::string OptionFault(int result, int optopt, const std::string& word, const option* long_options) {
  if (result == ':') return "option '" + OptionName(optopt, word, long_options) + "' needs an argument";
  // An unknown long option leaves no value; the element names it.
  if (optopt == 0) return "unknown option '" + word.substr(0, word.find('=')) + "'";
  // For "--help=x" optopt holds the option's value, so a match here means an unwanted argument.
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (o->val == optopt) return "option '" + OptionName(optopt, word, long_options) + "' takes no argument";
  }
  return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
}

}  // namespace tallyrn
