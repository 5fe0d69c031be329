// Windows error codes as text, converted once at the boundary.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::sys::win {

// The system's message for `code` (trimmed, UTF-8), or "Windows error N" when it has none.
std::string errorText(uint32_t code);

}  // namespace orvik::sys::win
