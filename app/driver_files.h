// The WinDivert files that the client carries and extracts at start.
#pragma once

#include <vector>

#include "app/extract_windivert.h"
#include "base/error.h"

namespace orvik::app {

// The three files, in extraction order, or an error when this build carries none.
Result<std::vector<CarriedFile>> driverFiles();

}  // namespace orvik::app
