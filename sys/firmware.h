// The machine's firmware table and installation identifier, for the device identity.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::sys {

// The provider signature of the raw SMBIOS table ('RSMB').
inline constexpr uint32_t kFirmwareRSMB = 0x52534D42;

// GetSystemFirmwareTable's contract: with a buffer too small (or none) returns the size the
// table needs; otherwise copies it and returns its size; 0 on failure. The table has the layout
// Windows gives it: calling method, SMBIOS major and minor version, DMI revision, the table
// length (32-bit little-endian), then the SMBIOS structures. On Linux it is built from
// /sys/firmware/dmi/tables.
uint32_t getSystemFirmwareTable(uint32_t provider, uint32_t tableID, void* buffer, uint32_t size);

// The installation's machine identifier: the registry's MachineGuid on Windows, /etc/machine-id
// on Linux; "" when it cannot be read.
std::string machineGuid();

}  // namespace orvik::sys
