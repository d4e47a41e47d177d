#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyrn::testing {

// A parsed JSON value, for checking the documents a program writes.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t number = 0;  // whole numbers only
  std::string string;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The value at a JSON pointer ("/roster/records/0/handle"); throws
  // std::out_of_range naming the pointer when there is none.
  const JsonValue& At(std::string_view pointer) const;
  // A string as it is, a number in decimal, "true", "false", "null", and
  // "array of N" or "object of N" for the containers.
  std::string Text() const;
};

// Parses `text` as one JSON document, strictly (no raw control characters
// in strings, nothing after the value); throws std::runtime_error with the
// offset of the first fault.
JsonValue ParseJson(std::string_view text);

}  // namespace tallyrn::testing
