#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallyrn {

// The framing and the fields of what the run stores of its own: its
// journal's entries (a line each, its CRC-32 in front), a rewrite's span
// log (binary, its CRC-32 behind) and its lock's lines (fields without a
// check). The binary fields inside a record are coding.h's.

// How a framed record reads: whole; torn (the bytes end before it does, as
// where a write was cut short); or damaged (it is all there, but its check
// or its form is wrong).
enum class Framed { kWhole, kTorn, kDamaged };

// ---- Checked lines --------------------------------------------------------

// `text` (no line end in it) as a checked line: the CRC-32 of `text` in
// eight lower-case hex digits, a blank, `text`, a line end.
std::string CheckedLine(std::string_view text);

struct CheckedLineRead {
  Framed state = Framed::kTorn;
  std::string_view text;  // the line's text, when whole
  size_t next = 0;        // where the next line begins; torn: the end of the bytes
};
// The checked line of `bytes` that begins at `from`: torn without a line
// end after it; damaged when its check is wrong or it has no text.
CheckedLineRead ReadCheckedLine(std::string_view bytes, size_t from);

// ---- Checked records ------------------------------------------------------

inline constexpr size_t kRecordCheckBytes = 4;

// `record` followed by its CRC-32, little-endian.
std::string CheckedRecord(std::string record);

struct CheckedRecordRead {
  Framed state = Framed::kTorn;
  std::string_view record;  // when whole
};
// The record of `length` bytes that `bytes` begin with, and nothing after
// its check: torn when the bytes are fewer, damaged when they are more or
// the check is wrong.
CheckedRecordRead ReadCheckedRecord(std::string_view bytes, uint64_t length);

// ---- Fields ---------------------------------------------------------------

// A name and fields after it, one blank before each: "NAME KEY=VALUE ...".
// A number is in decimal, bytes in hex (HexOf), text as it is (it holds no
// blank and no line end).
class FieldsText {
 public:
  explicit FieldsText(std::string_view name) : text_(name), name_size_(name.size()) {}
  FieldsText& Number(std::string_view key, int64_t value);
  FieldsText& Unsigned(std::string_view key, uint64_t value);
  FieldsText& Bytes(std::string_view key, std::string_view bytes);
  FieldsText& Text(std::string_view key, std::string_view text);
  std::string_view name() const { return std::string_view(text_).substr(0, name_size_); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
  size_t name_size_;
};

// The name and the fields of a text; views into it.
struct Fields {
  std::string_view name;
  std::map<std::string_view, std::string_view> values;  // the first of a key stands

  std::optional<std::string_view> Value(std::string_view key) const;
};

// The fields of `text` (its first word the name); none when a word after
// the name is not KEY=VALUE.
std::optional<Fields> ReadFields(std::string_view text);

// The number that `text` is, whole, in decimal; none for anything else
// (nothing, another character, out of the type's range, a sign where
// unsigned).
std::optional<int64_t> SignedOf(std::string_view text);
std::optional<uint64_t> UnsignedOf(std::string_view text);

}  // namespace tallyrn
