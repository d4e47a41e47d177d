#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallyrn::inspect {

// Builds one JSON document, indented by two blanks a level. Keys and
// strings are UTF-8; '"', '\' and every control character are escaped.
// The caller pairs every Begin with its End and gives each member of an
// object its Key first.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Number(int64_t value);
  void Bool(bool value);
  void Null();

  // The document so far, ended by a line feed.
  std::string Text() const { return out_ + "\n"; }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine();
  void Quoted(std::string_view text);

  std::string out_;
  // For each open object or array: whether it has a member yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

}  // namespace tallyrn::inspect
