// Handling of secret bytes: wiping and constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvik {

// Overwrites memory with zeros in a way the optimiser keeps.
void wipe(void* p, size_t n);
inline void wipe(std::span<uint8_t> b) { wipe(b.data(), b.size()); }

// Compares in time that depends only on the lengths, never on where the contents differ.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvik
