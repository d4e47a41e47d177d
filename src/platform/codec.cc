/*
 * Frames text lines and binary records with a CRC-32, and writes and parses the blank-separated
 * fields that such text can carry. The writers return new strings, while the readers return views
 * into the bytes they are given, so those bytes must outlive the result. Bad input is reported
 * through the returned state or an empty optional, and a framed text is handed out only once its
 * check has matched.
 */
#include "platform/codec.h"

#include <charconv>
#include <cstdio>

#include "base/crc32.h"
#include "platform/coding.h"

namespace tallyrn {
namespace {

constexpr size_t kLineCheckDigits = 8;

// Both tests are needed because from_chars stops quietly at the first character it can't use:
// "12x" parses as 12 with `end` at the x, and is refused.
template <typename Number>
std::optional<Number> NumberOf(std::string_view text) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string CheckedLine(std::string_view text) {
  char check[16];
  std::snprintf(check, sizeof check, "%08x ", static_cast<unsigned>(Crc32(text)));
  std::string line = check;
  line += text;
  line += '\n';
  return line;
}

CheckedLineRead ReadCheckedLine(std::string_view bytes, size_t from) {
  const size_t end = bytes.find('\n', from);
  if (end == std::string_view::npos) return {Framed::kTorn, {}, bytes.size()};
  const std::string_view line = bytes.substr(from, end - from);
  // `next` is set before the checks, so a caller can step over a damaged line to the one after it.
  CheckedLineRead read{Framed::kDamaged, {}, end + 1};
  if (line.size() <= kLineCheckDigits + 1 || line[kLineCheckDigits] != ' ') return read;
  uint32_t check = 0;
  auto [digits_end, ec] = std::from_chars(line.data(), line.data() + kLineCheckDigits, check, 16);
  if (ec != std::errc() || digits_end != line.data() + kLineCheckDigits) return read;
  const std::string_view text = line.substr(kLineCheckDigits + 1);
  if (Crc32(text) != check) return read;
  read.state = Framed::kWhole;
  read.text = text;
  return read;
}

std::string CheckedRecord(std::string record) {
  const uint32_t check = Crc32(record);
  record.resize(record.size() + kRecordCheckBytes);
  PutU32(reinterpret_cast<uint8_t*>(record.data() + record.size() - kRecordCheckBytes), check);
  return record;
}

CheckedRecordRead ReadCheckedRecord(std::string_view bytes, uint64_t length) {
  // Subtracting after the first test, rather than adding 4 to `length`, keeps a huge `length` from
  // wrapping round. With `length` 10, 13 bytes are torn, 14 go on to the check and 15 are damaged.
  if (bytes.size() < length || bytes.size() - length < kRecordCheckBytes) return {Framed::kTorn, {}};
  const std::string_view record = bytes.substr(0, length);
  if (bytes.size() - length > kRecordCheckBytes ||
      GetU32(reinterpret_cast<const uint8_t*>(bytes.data() + length)) != Crc32(record)) {
    return {Framed::kDamaged, {}};
  }
  return {Framed::kWhole, record};
}

FieldsText& FieldsText::Number(std::string_view key, int64_t value) { return Text(key, std::to_string(value)); }

FieldsText& FieldsText::Unsigned(std::string_view key, uint64_t value) { return Text(key, std::to_string(value)); }

FieldsText& FieldsText::Bytes(std::string_view key, std::string_view bytes) { return Text(key, HexOf(bytes)); }

FieldsText& FieldsText::Text(std::string_view key, std::string_view text) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += text;
  return *this;
}

std::optional<std::string_view> Fields::Value(std::string_view key) const {
  const auto at = values.find(key);
  if (at == values.end()) return std::nullopt;
  return at->second;
}

std::optional<Fields> ReadFields(std::string_view text) {
  Fields fields;
  size_t blank = text.find(' ');
  fields.name = text.substr(0, blank);
  while (blank != std::string_view::npos) {
    const size_t start = blank + 1;
    blank = text.find(' ', start);
    // Two blanks in a row, or one at the end, give an empty word, which has no '=' and so fails
    // the whole text.
    const std::string_view word = text.substr(start, blank == std::string_view::npos ? blank : blank - start);
    // Only the first '=' splits, so "b=x=y" gives key b the value "x=y".
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    fields.values.emplace(word.substr(0, eq), word.substr(eq + 1));
  }
  return fields;
}

std::optional<int64_t> SignedOf(std::string_view text) { return NumberOf<int64_t>(text); }

std::optional<uint64_t> UnsignedOf(std::string_view text) { return NumberOf<uint64_t>(text); }

}  // namespace tallyrn
