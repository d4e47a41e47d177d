/*
 * Parses JSON by recursive descent over a borrowed view of the text, with one cursor that the
 * parsing methods share and move forward. Value picks the branch from the first character that is
 * not blank, and Object and Array call back into it for their contents, so nested input nests the
 * calls. A mismatch throws from whatever depth it is met, so the caller gets a complete tree or
 * none. The tree owns its strings, and At and Text read it without changing it.
 */
#include "tools/json_reader.h"

#include <algorithm>
#include <stdexcept>

namespace tallyrn::testing {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  JsonValue Document() {
    JsonValue value = Value();
    SkipBlanks();
    // Value stops right behind what it read, so trailing blanks go first: "1 2" fails here at
    // offset 2.
    if (pos_ != text_.size()) Fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) ++pos_;
  }

  char Next() {
    if (pos_ >= text_.size()) Fail("unexpected end");
    return text_[pos_++];
  }

  void Expect(std::string_view word) {
    // substr shortens its result at the end of the text, so a cut-off word simply compares
    // unequal. The cursor moves only after a match, which leaves the reported offset at the start
    // of the word.
    if (text_.substr(pos_, word.size()) != word) Fail("expected " + std::string(word));
    pos_ += word.size();
  }

  JsonValue Value() {
    SkipBlanks();
    if (pos_ >= text_.size()) Fail("unexpected end");
    JsonValue value;
    const char c = text_[pos_];
    if (c == '{') return Object();
    if (c == '[') return Array();
    if (c == '"') {
      value.type = JsonValue::Type::kString;
      value.string = String();
    } else if (c == 't' || c == 'f') {
      value.type = JsonValue::Type::kBool;
      value.boolean = c == 't';
      Expect(c == 't' ? "true" : "false");
    } else if (c == 'n') {
      Expect("null");
    } else {
      value.type = JsonValue::Type::kNumber;
      value.number = Number();
    }
    return value;
  }

  JsonValue Object() {
    JsonValue value;
    value.type = JsonValue::Type::kObject;
    Expect("{");
    SkipBlanks();
    // Only here may the brace follow directly; after a comma the loop insists on a key, so
    // {"a":1,} is refused.
    if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, value;
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') Fail("expected a key");
      std::string key = String();
      SkipBlanks();
      Expect(":");
      // Members keep the order of the text, and a repeated key is stored again rather than
      // replaced.
      value.members.emplace_back(std::move(key), Value());
      SkipBlanks();
      const char c = Next();
      if (c == '}') return value;
      if (c != ',') Fail("expected , or }");
    }
  }

  JsonValue Array() {
    JsonValue value;
    value.type = JsonValue::Type::kArray;
    Expect("[");
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') return ++pos_, value;
    for (;;) {
      value.items.push_back(Value());
      SkipBlanks();
      const char c = Next();
      if (c == ']') return value;
      if (c != ',') Fail("expected , or ]");
    }
  }

  int64_t Number() {
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // Without a digit, the run is either empty or a lone minus. Reading stops at the first other
    // character, so in "1.5" the point is left for the caller, which rejects it.
    if (pos_ == start || text_[pos_ - 1] == '-') Fail("expected a value");
    return std::stoll(std::string(text_.substr(start, pos_ - start)));
  }

  uint32_t Hex4() {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = Next();
      code <<= 4;
      if (c >= '0' && c <= '9') code |= c - '0';
      else if (c >= 'a' && c <= 'f') code |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') code |= c - 'A' + 10;
      else Fail("bad \\u escape");
    }
    return code;
  }

  // Each following byte carries six bits under the mark 0x80, and the lead byte takes the rest:
  // 0x20AC becomes E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  uint32_t Escaped() {
    const char c = Next();
    switch (c) {
      case '"': case '\\': case '/': return static_cast<uint32_t>(c);
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'u': break;
      default: Fail("bad escape");
    }
    uint32_t code = Hex4();
    if (code >= 0xD800 && code <= 0xDBFF) {
      Expect("\\u");
      const uint32_t low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) Fail("bad surrogate pair");
      // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    return code;
  }

  std::string String() {
    Expect("\"");
    std::string out;
    for (;;) {
      const char c = Next();
      if (c == '"') return out;
      // Where char is signed, bytes from 0x80 up would be negative and fail this test without the
      // cast.
      if (static_cast<unsigned char>(c) < 0x20) Fail("raw control character in a string");
      if (c == '\\') AppendUtf8(out, Escaped());
      else out += c;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

JsonValue ParseJson(std::string_view text) { return Parser(text).Document(); }

const JsonValue& JsonValue::At(std::string_view pointer) const {
  const JsonValue* value = this;
  size_t pos = 0;
  while (pos < pointer.size()) {
    // At the last token find gives npos, which min turns into the size. "/a/0" yields "a", then
    // "0"; an empty pointer skips the loop and returns this value itself.
    const size_t end = std::min(pointer.find('/', pos + 1), pointer.size());
    const std::string token(pointer.substr(pos + 1, end - pos - 1));
    const JsonValue* next = nullptr;
    // The digit check must come before stoul, which throws on a word such as "x".
    if (value->type == Type::kArray && !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
        std::stoul(token) < value->items.size()) {
      next = &value->items[std::stoul(token)];
    }
    // The loop runs on after a match, so the last of several equal keys wins.
    for (const auto& [key, member] : value->members) {
      if (key == token) next = &member;
    }
    if (next == nullptr) throw std::out_of_range("no JSON value at " + std::string(pointer));
    value = next;
    pos = end;
  }
  return *value;
}

std::string JsonValue::Text() const {
  switch (type) {
    case Type::kNull: return "null";
    case Type::kBool: return boolean ? "true" : "false";
    case Type::kNumber: return std::to_string(number);
    case Type::kString: return string;
    case Type::kArray: return "array of " + std::to_string(items.size());
    case Type::kObject: return "object of " + std::to_string(members.size());
  }
  return "";
}

}  // namespace tallyrn::testing
