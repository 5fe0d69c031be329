// The local wall time as the page and the session history show it.
#pragma once

#include <string>

#include "base/clock.h"

namespace orvik::app {

// RFC 3339 with fractional seconds and the local zone offset.
std::string localRFC3339(Clock::Wall t);

}  // namespace orvik::app
