// The civil time of this machine's zone, and that zone's offset from UTC, for a point in time.
// The platform's calls differ (localtime_r and tm_gmtoff, localtime_s without one), so each has
// its own file: base/posix/local_time_posix.cpp, base/win/local_time_win.cpp.
#pragma once

#include <ctime>

namespace orvik {

struct LocalTime {
  std::tm civil{};
  long offsetSeconds = 0;  // local minus UTC
};

LocalTime localTime(std::time_t t);

}  // namespace orvik
