#pragma once

#include <getopt.h>

#include <string>

namespace tallyrn {

// The option of value `val` as the command-line element `word` wrote it:
// its long name from `long_options` when `word` is a long option, else its
// letter.
std::string OptionName(int val, const std::string& word, const option* long_options);

// What getopt_long's ':' or '?' (`result`) for the element `word` means,
// `optopt` as getopt_long left it, in the words both programs use:
// "option '--log' needs an argument", "option '--help' takes no argument",
// "unknown option '--x'", "unknown option '-x'".
std::string OptionFault(int result, int optopt, const std::string& word, const option* long_options);

}  // namespace tallyrn
