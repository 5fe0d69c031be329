// Hexadecimal and base64 coding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik {

// Lower-case hexadecimal, two digits a byte.
std::string toHex(std::span<const uint8_t> bytes);
// Accepts upper and lower case; refuses odd lengths and non-digits.
Result<std::vector<uint8_t>> fromHex(std::string_view text);

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64Encode(std::span<const uint8_t> bytes);
// Strict standard base64: padding required, no whitespace, no stray bits in the last symbol.
Result<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace orvik
