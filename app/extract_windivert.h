// The WinDivert files that the client carries, laid down in %ProgramData%\OrvikLane\windivert
// before the capture loads WinDivert.dll from there by full path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik::app {

// One carried file: its name ("WinDivert.dll") and bytes.
struct CarriedFile {
  std::string_view name;
  std::span<const uint8_t> bytes;
};

// Makes the driver directory's three files equal the carried ones: a file whose SHA-256 already
// matches is left alone, any other is written to "<file>.tmp" and moved over the file. Returns
// the directory; a failed move returns "<file name>: <error>" and leaves no ".tmp" behind.
Result<std::string> extractWinDivert(std::span<const CarriedFile> carried);
// The same into `dir`.
Result<std::string> extractWinDivertTo(const std::string& dir, std::span<const CarriedFile> carried);

// SHA-256 of `bytes`.
std::vector<uint8_t> sha256(std::span<const uint8_t> bytes);

}  // namespace orvik::app
