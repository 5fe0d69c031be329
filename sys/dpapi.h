// Secrets protected for the current user (DPAPI on Windows), so that a stored secret is useless
// when the file is copied off the machine or read by another user.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace orvik::sys {

// Whether this platform protects secrets this way. On Linux it does not; there the secret's file
// is private to the user instead.
bool userProtectionAvailable();

// Encrypts for the current user; the result differs from call to call.
Result<std::vector<uint8_t>> protectForUser(std::span<const uint8_t> plain);
// Decrypts what protectForUser made for this user.
Result<std::vector<uint8_t>> unprotectForUser(std::span<const uint8_t> sealed);

}  // namespace orvik::sys
