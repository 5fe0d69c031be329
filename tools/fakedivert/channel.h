// The frames that fakedivert and a test's peer exchange over a loopback TCP connection, when
// the library runs inside another process than the test (FAKEDIVERT_PEER=127.0.0.1:<port>).
//
// Every frame: length of what follows (uint32, little-endian), type (1 byte), payload.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace orvik::fakedivert {

inline constexpr char kPeerEnv[] = "FAKEDIVERT_PEER";

enum class Frame : uint8_t {
  Open = 1,    // library → peer: open index (u32), filter text; the library waits for Opened
  Opened = 2,  // peer → library: open index (u32), Windows error code (u32), 0 = success
  Sent = 3,    // library → peer: open index (u32), address record (80 bytes), packet
  Push = 4,    // peer → library: open index (u32), address record (80 bytes), packet to receive
  Closed = 5,  // library → peer: open index (u32), handle state (u32, see HandleState)
};

enum class HandleState : uint32_t { Open = 0, ShutDown = 1, Closed = 2, Failed = 3 };

// Appends a frame's number (little-endian, as every number of the frames).
inline void appendLE32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  storeLE32(b.data() + b.size() - 4, v);
}

inline constexpr uint32_t kAddrSize = 80;
inline constexpr uint32_t kBatchMax = 0xFF;  // WINDIVERT_BATCH_MAX

// Windows error codes the library reports.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNoData = 232;

}  // namespace orvik::fakedivert
