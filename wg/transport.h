// The transport message (type 4): a 16-byte header, then the sealed packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "wg/constants.h"

namespace orvik::wg {

namespace transportLayout {
inline constexpr size_t type = 0;      // 1 byte, then 3 reserved zero bytes
inline constexpr size_t receiver = 4;  // 4, the receiver's index, little-endian
inline constexpr size_t counter = 8;   // 8, the nonce counter, little-endian
inline constexpr size_t packet = 16;   // the padded packet sealed, its 16-byte tag behind it
static_assert(packet == messageTransportHeaderSize);
}  // namespace transportLayout

// The header of a message to `receiver` under nonce `counter`.
inline void putTransportHeader(uint8_t* msg, uint32_t receiver, uint64_t counter) {
  namespace L = transportLayout;
  msg[L::type] = messageTransportType;
  msg[L::type + 1] = msg[L::type + 2] = msg[L::type + 3] = 0;
  storeLE32(msg + L::receiver, receiver);
  storeLE64(msg + L::counter, counter);
}

inline uint32_t transportReceiver(const uint8_t* msg) { return loadLE32(msg + transportLayout::receiver); }
inline uint64_t transportCounter(const uint8_t* msg) { return loadLE64(msg + transportLayout::counter); }

}  // namespace orvik::wg
