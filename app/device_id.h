// The device identifier sent with code requests and code sign-ins: a SHA-256 digest of a hardware
// identifier, so that the panel recognises a computer across accounts while the raw identifiers
// never leave it. Nothing is cached; every call reads the firmware table (and the registry) again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvik::app {

// Put in front of the hardware identifier before hashing; changing it changes every identifier.
inline constexpr char kDeviceLabel[] = "orviklane-hwmark-r4|";
// A firmware table larger than this is not read.
inline constexpr uint32_t kMaxFirmwareTable = 1 << 20;

// 64 lower-case hexadecimal digits: SHA-256 of the label and the lower-cased system UUID, or of
// "mg:" and the machine GUID when the firmware has no usable UUID. Never fails.
std::string deviceID();

// The identifier of a hardware identifier ("<uuid>" or "mg:<guid>"): SHA-256 of the label and the
// lower-cased text, as 64 lower-case hexadecimal digits.
std::string hashHardwareID(std::string_view id);

// The system UUID from the firmware's SMBIOS table, or "".
std::string smbiosUUID();

// The UUID of the first system-information structure (type 1) whose formatted part holds it, as
// 32 lower-case hexadecimal digits in stored order; "" when there is none or it is a known
// placeholder. `raw` is the table with its 8-byte header; the walk never reads past it.
std::string parseSMBIOSUUID(std::span<const uint8_t> raw);

// The installation's machine GUID, or "".
std::string machineGUID();

}  // namespace orvik::app
