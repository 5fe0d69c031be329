#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "sys/firmware.h"

namespace orvik::sys {

namespace {

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The table as Windows returns it: an 8-byte header (calling method, major, minor, DMI revision,
// length) before the structures of /sys/firmware/dmi/tables/DMI. The versions come from the
// entry point ("_SM_" for SMBIOS 2, "_SM3_" for SMBIOS 3).
std::string rawSMBIOS() {
  std::string table = readAll("/sys/firmware/dmi/tables/DMI");
  if (table.empty() || table.size() > 0xFFFFFFFFu - 8) return "";
  std::string ep = readAll("/sys/firmware/dmi/tables/smbios_entry_point");
  uint8_t major = 0, minor = 0, rev = 0;
  if (ep.size() >= 0x1F && ep.compare(0, 4, "_SM_") == 0) {
    major = static_cast<uint8_t>(ep[6]);
    minor = static_cast<uint8_t>(ep[7]);
    rev = static_cast<uint8_t>(ep[0x1E]);  // the entry point's revision
  } else if (ep.size() >= 10 && ep.compare(0, 5, "_SM3_") == 0) {
    major = static_cast<uint8_t>(ep[7]);
    minor = static_cast<uint8_t>(ep[8]);
    rev = static_cast<uint8_t>(ep[9]);
  }
  uint32_t len = static_cast<uint32_t>(table.size());
  std::string out;
  out.reserve(8 + table.size());
  out.push_back(0);
  out.push_back(static_cast<char>(major));
  out.push_back(static_cast<char>(minor));
  out.push_back(static_cast<char>(rev));
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  out += table;
  return out;
}

}  // namespace

uint32_t getSystemFirmwareTable(uint32_t provider, uint32_t tableID, void* buffer, uint32_t size) {
  if (provider != kFirmwareRSMB || tableID != 0) return 0;
  std::string raw = rawSMBIOS();
  if (raw.empty()) return 0;
  uint32_t need = static_cast<uint32_t>(raw.size());
  if (buffer && size >= need) std::memcpy(buffer, raw.data(), need);
  return need;
}

std::string machineGuid() { return std::string(trimSpace(readAll("/etc/machine-id"))); }

}  // namespace orvik::sys
