#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyrn {

// A counted string: 0 to 255 characters of one byte each. Every way of
// making one keeps at most 255 characters, so joins are cut at 255.
class CountedString {
 public:
  static constexpr size_t kMaxLength = 255;

  CountedString() = default;
  // Keeps the first 255 characters of `text`.
  CountedString(std::string_view text)  // NOLINT: literals convert freely
      : text_(text.substr(0, kMaxLength)) {}
  CountedString(const char* text) : CountedString(std::string_view(text)) {}
  CountedString(const std::string& text) : CountedString(std::string_view(text)) {}

  const std::string& str() const { return text_; }
  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  unsigned char at(size_t i) const { return static_cast<unsigned char>(text_[i]); }

  // What storing into a field or variable of `capacity` keeps.
  CountedString Stored(size_t capacity) const {
    return CountedString(std::string_view(text_).substr(0, capacity));
  }

  // Joining keeps at most 255 characters.
  friend CountedString operator+(const CountedString& a, const CountedString& b) {
    return CountedString(a.text_ + b.text_);
  }
  // Equal when of the same length with the same bytes; case counts.
  friend bool operator==(const CountedString& a, const CountedString& b) = default;

 private:
  std::string text_;
};

}  // namespace tallyrn
