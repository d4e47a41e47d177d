#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tallyrn::testing {

// Failed checks of a sweep over many cases, by what failed: Report() makes
// one failure for each, with how many cases and the first few.
class Findings {
 public:
  void Add(const std::string& check, const std::string& example) {
    Found& found = found_[check];
    if (++found.count <= kExamples) found.examples += "\n  - " + example;
  }
  void Report() const {
    for (const auto& [check, found] : found_) {
      ADD_FAILURE() << check << ": " << found.count << " case(s), the first:" << found.examples;
    }
  }

 private:
  static constexpr int kExamples = 3;
  struct Found {
    int count = 0;
    std::string examples;
  };
  std::map<std::string, Found> found_;
};

}  // namespace tallyrn::testing
