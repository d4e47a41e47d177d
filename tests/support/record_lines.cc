#include "support/record_lines.h"

#include <sstream>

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
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Unquote(std::string_view written) {
  if (written.empty()) return std::nullopt;
  if (written.front() != '"') {
    for (char c : written) {
      if (c == '"' || c == '\\' || c == '=') return std::nullopt;
    }
    return std::string(written);
  }
  if (written.size() < 2 || written.back() != '"') return std::nullopt;
  std::string_view inner = written.substr(1, written.size() - 2);
  std::string value;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') return std::nullopt;
    if (inner[i] != '\\') {
      value += inner[i];
      continue;
    }
    if (i + 1 >= inner.size()) return std::nullopt;
    char next = inner[++i];
    if (next == '"' || next == '\\') {
      value += next;
    } else if (next == 'x' && i + 2 < inner.size() && HexDigit(inner[i + 1]) >= 0 &&
               HexDigit(inner[i + 2]) >= 0) {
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
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  if (words.size() < 3 || words[1] != "tallyrn:") return std::nullopt;
  ParsedLine parsed{words[0], words[2], {}};
  for (size_t i = 3; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    auto value = Unquote(std::string_view(words[i]).substr(eq + 1));
    if (!value) return std::nullopt;
    parsed.fields.emplace_back(words[i].substr(0, eq), *value);
  }
  return parsed;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace tallyrn::testing
