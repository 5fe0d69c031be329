#include "base/local_time.h"

namespace orvik {

LocalTime localTime(std::time_t t) {
  LocalTime l;
  localtime_s(&l.civil, &t);
  // No tm_gmtoff here: the same civil fields read as UTC and as local time differ by the offset.
  std::tm utc{};
  gmtime_s(&utc, &t);
  l.offsetSeconds = long(std::difftime(std::mktime(&l.civil), std::mktime(&utc)));
  if (l.civil.tm_isdst > 0) l.offsetSeconds += 3600;
  return l;
}

}  // namespace orvik
