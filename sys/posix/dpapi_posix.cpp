#include "sys/dpapi.h"

namespace orvik::sys {

bool userProtectionAvailable() { return false; }

Result<std::vector<uint8_t>> protectForUser(std::span<const uint8_t>) {
  return fail("user data protection is not available on this system");
}

Result<std::vector<uint8_t>> unprotectForUser(std::span<const uint8_t>) {
  return fail("user data protection is not available on this system");
}

}  // namespace orvik::sys
