// The client's own version and the comparison of dotted versions.
#pragma once

#include <string_view>

#include "layout/layout.h"

namespace orvik::app {

// The installer reads the same constant from the install layout.
inline constexpr std::string_view kAppVersion = layout::kAppVersion;

// True when a is older than b. The first three dotted parts count, each read as a decimal integer
// (leading blanks, a sign, digits up to the first other character); a missing or unreadable part
// is 0, so "1.6" equals "1.6.0" and "1.6.0.9" equals "1.6.0".
bool versionLess(std::string_view a, std::string_view b);

}  // namespace orvik::app
