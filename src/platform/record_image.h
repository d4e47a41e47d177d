#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallyrn {

// A record file's bytes held whole: record k (from 0) starts at byte
// k * Record::kSize. `Record` is a byte-image record with `kSize` and `bytes`.

// Record k of `image`, which holds it whole.
template <typename Record>
Record RecordAt(std::string_view image, size_t k) {
  Record record;
  std::copy_n(image.begin() + k * Record::kSize, Record::kSize, record.bytes.begin());
  return record;
}

// Stores `record` as record k of `image`, which holds that place.
template <typename Record>
void PutRecordAt(std::string& image, size_t k, const Record& record) {
  std::copy(record.bytes.begin(), record.bytes.end(), image.begin() + k * Record::kSize);
}

// The whole records of `image`; a partial record at its end is left out.
template <typename Record>
std::vector<Record> WholeRecords(std::string_view image) {
  std::vector<Record> records;
  for (size_t k = 0; k < image.size() / Record::kSize; ++k) records.push_back(RecordAt<Record>(image, k));
  return records;
}

// The bytes of one record.
template <typename Record>
std::string ImageOf(const Record& record) {
  return std::string(record.bytes.begin(), record.bytes.end());
}

// The bytes of a record file holding `records` in order.
template <typename Record>
std::string ImageOf(const std::vector<Record>& records) {
  std::string image;
  for (const Record& record : records) image += ImageOf(record);
  return image;
}

}  // namespace tallyrn
