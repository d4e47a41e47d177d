#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyrn::testing {

// One run-record line read back the way a logfmt reader would: pairs
// separated by blanks, each at its first "=", a quoted value (which may
// hold blanks) unescaped.
struct ParsedLine {
  std::string priority;  // the journal's "<N>" prefix, or empty
  std::string time;      // empty on a line for the systemd journal
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of `key`, or nothing.
  std::optional<std::string> Get(const std::string& key) const;
};

// The value a written value stands for, or nothing when it is not one the
// record could have written.
std::optional<std::string> Unquote(std::string_view written);

// A record line, or nothing when it is not one the record could have
// written (a raw byte, a pair without "=", a bad quote, a quoted value not
// followed by a blank or the line's end).
std::optional<ParsedLine> ParseLine(const std::string& line);

// The lines of `text`; a last line without its line end is left out.
std::vector<std::string> LinesOf(const std::string& text);

}  // namespace tallyrn::testing
