#include "app/device_id.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvik::app {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kGoodUUID = {0x4c, 0x4c, 0x45, 0x44, 0x00, 0x35, 0x10, 0x52,
                         0x80, 0x39, 0xb4, 0xc0, 0x4f, 0x53, 0x4d, 0x32};
const char* kGoodText = "4c4c4544003510528039b4c04f534d32";
const Bytes kOtherUUID = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// One SMBIOS structure: type, formatted length, handle, the rest of the formatted part (the UUID
// at offset 8 for type 1 when it fits), then the string area ending in two zero bytes.
Bytes structure(uint8_t type, uint8_t len, const Bytes& uuid = {}, const std::string& strings = "") {
  Bytes s = {type, len, 0x01, 0x00};  // type, length, handle 0x0001
  s.resize(len, 0x00);
  for (size_t i = 0; i < uuid.size() && 8 + i < len; i++) s[8 + i] = uuid[i];
  for (char c : strings) s.push_back(static_cast<uint8_t>(c));
  if (!strings.empty()) s.push_back(0);  // ends the last string
  s.push_back(0);
  if (strings.empty()) s.push_back(0);  // an empty string area is two zero bytes
  return s;
}

// The 8-byte header: calling method, major 3, minor 4, DMI revision, table length (little-endian).
Bytes table(const std::vector<Bytes>& structs, int64_t lengthField = -1) {
  Bytes body;
  for (const auto& s : structs) body.insert(body.end(), s.begin(), s.end());
  uint32_t len = lengthField < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(lengthField);
  Bytes t = {0x00, 0x03, 0x04, 0x00, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  t.insert(t.end(), body.begin(), body.end());
  return t;
}

TEST(DeviceIDTest, SMBIOSWalk) {
  const Bytes bios = structure(0, 24, {}, std::string("Vendor\0Version", 14));  // type 0, two strings
  const Bytes end = structure(127, 4);
  const Bytes zeros(16, 0x00), ones(16, 0xFF);
  const Bytes placeholder = {0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05,
                             0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09};
  struct Case {
    const char* name;
    Bytes raw;
    std::string want;
  } cases[] = {
      {"after a structure with strings", table({bios, structure(1, 27, kGoodUUID, "Maker"), end}), kGoodText},
      {"exactly 25 bytes holds it", table({structure(1, 25, kGoodUUID)}), kGoodText},
      {"24-byte type 1 is passed over", table({structure(1, 24, kOtherUUID), structure(1, 27, kGoodUUID)}),
       kGoodText},
      {"all zero ends the walk", table({structure(1, 27, zeros), structure(1, 27, kGoodUUID)}), ""},
      {"all 0xFF", table({structure(1, 27, ones)}), ""},
      {"placeholder", table({structure(1, 27, placeholder)}), ""},
      {"formatted length 3", table({structure(0, 3), structure(1, 27, kGoodUUID)}), ""},
      {"end of table first", table({end, structure(1, 27, kGoodUUID)}), ""},
      {"structure past the end", table({structure(1, 27, kGoodUUID)}, 20), ""},
      {"length field larger than data", table({bios, structure(1, 27, kGoodUUID)}, 1 << 20), kGoodText},
      {"no type 1", table({bios, end}), ""},
      {"header only", table({}), ""},
      {"shorter than the header", Bytes{0, 3, 4, 0, 10, 0, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSMBIOSUUID(c.raw), c.want) << c.name;
}

TEST(DeviceIDTest, StringAreaNeverReadsPastTheTable) {
  // A last structure whose string area has no terminator before the data ends (exact-size buffer,
  // so a read past it shows under the address sanitizer).
  Bytes raw = {0x00, 0x03, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00,  // header, length 6
               0x00, 0x04, 0x01, 0x00,                          // type 0, length 4, handle 1
               'A', 'B'};                                       // strings, unterminated
  EXPECT_EQ(parseSMBIOSUUID(raw), "");
}

TEST(DeviceIDTest, HashesLabelAndLowerCasedID) {
  // SHA-256("orviklane-hwmark-r4|" + id), computed independently.
  EXPECT_EQ(hashHardwareID("mg:3F2C7A10-1B2C-4D5E-8F90-A1B2C3D4E5F6"),
            "cb7d6464ad5dbc750b1ec993f415b0b35c597e449cad94c0e6f1653307fdfc9c");
  EXPECT_EQ(hashHardwareID("mg:3f2c7a10-1b2c-4d5e-8f90-a1b2c3d4e5f6"),
            "cb7d6464ad5dbc750b1ec993f415b0b35c597e449cad94c0e6f1653307fdfc9c");
  EXPECT_EQ(hashHardwareID("mg:"), "7fb349a1825212fa745916fb90b238beba9c905b8b7872370470b497e47749ee");
  EXPECT_EQ(hashHardwareID(kGoodText), "0f755623c8cbcacdc490e67ca980dd07dd80b1bce95dcd1adcd3fb8ae9fd2fa2");
}

TEST(DeviceIDTest, ThisMachineIsStable) {
  std::string id = deviceID();
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(deviceID(), id);
  std::string uuid = smbiosUUID();
  EXPECT_EQ(id, hashHardwareID(uuid.empty() ? "mg:" + machineGUID() : uuid));
#ifdef _WIN32
  // Every Windows installation (Wine's included) has a MachineGuid.
  EXPECT_EQ(machineGUID().size(), 36u) << machineGUID();
#endif
}

}  // namespace
}  // namespace orvik::app
