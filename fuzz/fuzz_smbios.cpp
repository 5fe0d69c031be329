// Any bytes as the firmware's SMBIOS table (with the 8-byte header Windows puts in front): the
// walk never reads past the table and gives "" or a UUID found in a system-information structure
// that lies wholly inside the declared length, and the device identifier made from it is 64
// lower-case hexadecimal digits that do not depend on the UUID's letter case.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/device_id.h"
#include "base/hex.h"

using namespace orvik;

namespace {

bool lowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  const std::vector<uint8_t> raw(data, data + size);
  const std::string uuid = app::parseSMBIOSUUID(raw);
  if (!uuid.empty()) {
    if (uuid.size() != 32 || !lowerHex(uuid)) std::abort();
    if (uuid == std::string(32, '0') || uuid == std::string(32, 'f')) std::abort();
    // The 16 bytes are somewhere inside the declared table.
    auto bytes = fromHex(uuid);
    if (!bytes) std::abort();
    const std::string table(raw.begin() + 8, raw.end());
    if (table.find(std::string(bytes->begin(), bytes->end())) == std::string::npos) std::abort();
  }

  const std::string id = app::hashHardwareID(uuid.empty() ? "mg:" + std::string(data, data + std::min<size_t>(size, 64))
                                                          : uuid);
  if (id.size() != 64 || !lowerHex(id)) std::abort();
  std::string upper = uuid;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  if (!uuid.empty() && app::hashHardwareID(upper) != id) std::abort();
  return 0;
}
