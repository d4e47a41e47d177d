/*
 * Reads run-record lines back strictly, so that a test fails on a line the record should not have
 * written. A line is cut from the front: optional priority, optional time, the program's tag, the
 * event name, then pairs. For each pair one helper finds where the written value ends and another
 * decodes it, and a failure at any step rejects the whole line. Splitting a text into lines is
 * separate and checks nothing.
 */
#include "support/record_lines.h"

namespace tallyrn::testing {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the record writes
}

}  // namespace

std::optional<std::string> ParsedLine::Get(const std::string& key) const {
  for (const auto& [k, v] : fields) {
    // With a repeated key the first value wins.
    if (k == key) return v;
  }
  return std::nullopt;
}

// The written value at the start of `rest`: up to the next blank, or a
// quoted one through its closing quote. Empty when it is not one.
std::string_view TakeValue(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return rest.substr(0, rest.find(' '));
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      // Steps over the escaped character, so that \" does not end the value.
      ++i;
    } else if (rest[i] == '"') {
      return rest.substr(0, i + 1);
    }
  }
  return {};
}

std::optional<std::string> Unquote(std::string_view written) {
  if (written.empty()) return std::nullopt;
  if (written.front() != '"') {
    for (char c : written) {
      // A value holding one of these has to be quoted, so a bare one is refused.
      if (c == '"' || c == '\\' || c == '=' || c == ' ') return std::nullopt;
    }
    return std::string(written);
  }
  if (written.size() < 2 || written.back() != '"') return std::nullopt;
  std::string_view inner = written.substr(1, written.size() - 2);
  std::string value;
  for (size_t i = 0; i < inner.size(); ++i) {
    // Within the outer quotes a quote must be escaped.
    if (inner[i] == '"') return std::nullopt;
    if (inner[i] != '\\') {
      value += inner[i];
      continue;
    }
    // A lone backslash at the end has nothing to escape.
    if (i + 1 >= inner.size()) return std::nullopt;
    char next = inner[++i];
    if (next == '"' || next == '\\') {
      value += next;
    } else if (next == 'x' && i + 2 < inner.size() && HexDigit(inner[i + 1]) >= 0 &&
               HexDigit(inner[i + 2]) >= 0) {
      // \x1A becomes 1 * 16 + 10 = 26. The two digits are then skipped, and the loop steps past
      // the last of them.
      value += static_cast<char>(HexDigit(inner[i + 1]) * 16 + HexDigit(inner[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<ParsedLine> ParseLine(const std::string& line) {
  for (unsigned char c : line) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;  // a raw byte reached the record
  }
  ParsedLine parsed;
  std::string_view rest = line;
  if (rest.size() >= 3 && rest[0] == '<' && rest[2] == '>' && rest[1] >= '0' && rest[1] <= '7') {
    parsed.priority = rest.substr(0, 3);
    rest.remove_prefix(3);
  }
  // Without the tag at the front, the first word must be the time, and the tag has to follow it
  // directly.
  if (!rest.starts_with("tallyrn: ")) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || blank == 0) return std::nullopt;
    parsed.time = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
  }
  if (!rest.starts_with("tallyrn: ")) return std::nullopt;
  rest.remove_prefix(9);
  const size_t blank = rest.find(' ');
  parsed.name = rest.substr(0, blank);
  if (parsed.name.empty()) return std::nullopt;
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  // In a=1 b="x y" the first round takes a and 1 and drops the blank; the second takes b and x y,
  // and the empty rest ends the loop.
  while (!rest.empty()) {
    const size_t eq = rest.find('=');
    // A blank ahead of the "=" means a word without a value: in "a b=1" the key would be "a b".
    if (eq == std::string_view::npos || eq == 0 || rest.substr(0, eq).find(' ') != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string key(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    const std::string_view written = TakeValue(rest);
    const std::optional<std::string> value = Unquote(written);
    // Nothing after the "=" is refused too; an empty value has to be written as "".
    if (!value) return std::nullopt;
    parsed.fields.emplace_back(key, *value);
    rest.remove_prefix(written.size());
    if (rest.empty()) break;
    // One blank must follow a value, with another pair behind it, so a trailing blank is refused.
    if (rest.front() != ' ' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
  }
  return parsed;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The search needs a line end, which leaves an unfinished last line out; an empty line is kept
  // as an empty string.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace tallyrn::testing
