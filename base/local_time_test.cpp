#include "base/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvik {
namespace {

// Seconds since the epoch of civil fields read as UTC (days from the civil date, proleptic
// Gregorian), computed apart from the platform's calls.
int64_t asUTC(const std::tm& c) {
  int64_t y = c.tm_year + 1900, m = c.tm_mon + 1;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + c.tm_mday - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + c.tm_hour * 3600 + c.tm_min * 60 + c.tm_sec;
}

// Whatever this machine's zone: the civil time is the instant moved by the offset.
TEST(LocalTimeTest, CivilTimeIsTheInstantPlusTheOffset) {
  for (std::time_t t : {std::time_t{0} + 86400, std::time_t{1700000000}, std::time_t{1719835200}}) {
    const LocalTime l = localTime(t);
    EXPECT_EQ(asUTC(l.civil) - int64_t(t), l.offsetSeconds) << t;
  }
}

}  // namespace
}  // namespace orvik
