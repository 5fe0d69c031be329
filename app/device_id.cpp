#include "app/device_id.h"

#include <gcrypt.h>

#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/text.h"
#include "sys/firmware.h"
#include "wg/gcrypt_init.h"

namespace orvik::app {

std::string parseSMBIOSUUID(std::span<const uint8_t> raw) {
  if (raw.size() < 8) return "";
  size_t end = loadLE32(&raw[4]);
  if (end > raw.size() - 8) end = raw.size() - 8;
  std::span<const uint8_t> t = raw.subspan(8, end);
  size_t pos = 0;
  while (pos + 4 <= end) {
    uint8_t type = t[pos];
    size_t len = t[pos + 1];
    if (len < 4 || pos + len > end) return "";
    // System information; 25 bytes or more hold the whole UUID at offsets 8 to 23.
    if (type == 1 && len >= 25) {
      std::span<const uint8_t> id = t.subspan(pos + 8, 16);
      bool zeros = true, ones = true;
      for (uint8_t b : id) {
        zeros = zeros && b == 0x00;
        ones = ones && b == 0xFF;
      }
      if (zeros || ones) return "";
      std::string text = toHex(id);
      // A placeholder that some firmware ships instead of a real UUID.
      if (text == "00020003000400050006000700080009") return "";
      return text;
    }
    if (type == 127) return "";  // end of table
    // The string area ends with two zero bytes.
    size_t i = pos + len;
    while (i + 1 < end && !(t[i] == 0 && t[i + 1] == 0)) i++;
    pos = i + 2;
  }
  return "";
}

std::string smbiosUUID() {
  uint32_t need = sys::getSystemFirmwareTable(sys::kFirmwareRSMB, 0, nullptr, 0);
  if (need == 0 || need > kMaxFirmwareTable) return "";
  std::vector<uint8_t> buf(need);
  uint32_t got = sys::getSystemFirmwareTable(sys::kFirmwareRSMB, 0, buf.data(), need);
  if (got == 0) return "";
  if (got < buf.size()) buf.resize(got);
  return parseSMBIOSUUID(buf);
}

std::string machineGUID() { return sys::machineGuid(); }

std::string deviceID() {
  std::string id = smbiosUUID();
  if (id.empty()) id = "mg:" + machineGUID();
  return hashHardwareID(id);
}

std::string hashHardwareID(std::string_view hardwareID) {
  std::string id = toLower(hardwareID);
  wg::initGcrypt();
  std::string input = kDeviceLabel;
  input += id;
  uint8_t digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, input.data(), input.size());
  return toHex(digest);
}

}  // namespace orvik::app
