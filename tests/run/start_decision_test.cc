/*
 * Checks a stamp that sums year, month and day, so different dates can collide.
 */
#include "run/start_decision.h"

#include <gtest/gtest.h>

namespace tallyrn {
namespace {

TEST(DateStamp, AddsYearMonthAndDay) {
  EXPECT_EQ(DateStamp(CalendarDate{1995, 3, 14}).str(), "2012");
  EXPECT_EQ(DateStamp(CalendarDate{1995, 4, 13}).str(), "2012");
}

}  // namespace
}  // namespace tallyrn
