#include "base/local_time.h"

namespace orvik {

LocalTime localTime(std::time_t t) {
  LocalTime l;
  localtime_r(&t, &l.civil);
  l.offsetSeconds = l.civil.tm_gmtoff;
  return l;
}

}  // namespace orvik
