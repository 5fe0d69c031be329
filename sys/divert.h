// The WinDivert 2 user-mode library, loaded by full path and bound by name.
//
// The six functions that the capture engine uses are bound, and the batched receive and send
// (WinDivertRecvEx, WinDivertSendEx) where the library has them; without them a batch is one
// packet at a time. The library (and the binding) is process-wide; every loadDivert replaces it.
// On Linux the same binding loads a library with the same functions (the fakedivert test
// library) from the given folder, or the built-in capture layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <functional>
#include <string>

#include "base/error.h"

namespace orvik::sys {

// WinDivert 2's WINDIVERT_ADDRESS, declared from its documented layout.
struct divAddr {
  int64_t Timestamp = 0;
  // Bit fields: Layer:8, Event:8, Sniffed, Outbound, Loopback, Impostor, IPv6, IPChecksum,
  // TCPChecksum, UDPChecksum, then 8 reserved bits.
  uint32_t Flags = 0;
  uint32_t Reserved2 = 0;
  // At the network layer: interface index, sub-interface index (uint32 each, little-endian).
  uint8_t Data[64] = {};

  uint32_t ifIdx() const;
  uint32_t subIfIdx() const;
  void setIfIdx(uint32_t v);
  void setSubIfIdx(uint32_t v);
};
static_assert(sizeof(divAddr) == 80, "WINDIVERT_ADDRESS is 80 bytes");

inline constexpr uint32_t kDivOutboundFlag = 1u << 17;  // the Outbound bit of Flags

// WinDivert's largest packet (WINDIVERT_MTU_MAX: an IPv6 header and the largest payload length)
// and the most packets one batched call takes (WINDIVERT_BATCH_MAX).
inline constexpr size_t kDivMtuMax = 40 + 0xFFFF;
inline constexpr size_t kDivBatchMax = 0xFF;

// The length of the IPv4 or IPv6 packet at the start of `bytes`, from its header; 0 when the
// header gives none that fits in `bytes`. Packets of a batch lie back to back without lengths.
size_t divPacketLength(std::span<const uint8_t> bytes);

// An open WinDivert handle. Zero means "not opened".
class divHandle {
 public:
  divHandle() = default;
  explicit divHandle(uintptr_t v) : v_(v) {}
  bool opened() const { return v_ != 0; }
  uintptr_t value() const { return v_; }

  // Receives one packet into `buf` (WinDivert's largest is 40 + 65535 bytes) and its record; returns its length.
  Result<uint32_t> recv(std::span<uint8_t> buf, divAddr& addr) const;
  // Sends `pkt` with the record `addr`.
  Result<> send(std::span<const uint8_t> pkt, const divAddr& addr) const;
  // Receives up to min(addrs.size(), lens.size(), kDivBatchMax) packets back to back into
  // `buf`: waits for the first, then takes what is queued and fits. Packet i has the record
  // addrs[i] and lens[i] bytes. Returns how many came (at least 1). `buf` should hold
  // kDivMtuMax bytes, so that any packet fits.
  Result<size_t> recvBatch(std::span<uint8_t> buf, std::span<divAddr> addrs, std::span<uint32_t> lens) const;
  // Sends the packets that lie back to back in `pkts`, lens[i] bytes with the record addrs[i]
  // each, in calls of at most kDivBatchMax. A failed call's error is returned and the packets
  // after it in that call are not sent again (as a failed send loses its packet); one at a time,
  // every packet is tried and the first error returned.
  Result<> sendBatch(std::span<const uint8_t> pkts, std::span<const uint32_t> lens, std::span<const divAddr> addrs) const;
  // Shuts the handle down in both directions: a pending recv then fails, and later sends fail on
  // a handle that is still valid. Tasks that use the handle are to be joined before close.
  void shutdown() const;
  // Closes the handle; its value may name another object afterwards, so nothing may use it.
  void close() const;

 private:
  uintptr_t v_ = 0;
};

// Loads dir\WinDivert.dll (dir/WinDivert.so on Linux) and binds its functions by name (the six
// and the batched two), each looked up on its first call.
Result<> loadDivert(const std::string& dir);

// From now on, loadDivert(dir) loads the library only when `check` accepts its file's bytes: the
// file is read through a handle that keeps writers and deletion out until the library is loaded,
// so what was checked is what loads. The extraction pins the digest of what it laid down.
using LibraryCheck = std::function<bool(std::span<const uint8_t> file)>;
void pinDivertLibrary(const std::string& dir, LibraryCheck check);

// Opens a handle with `filter`; a failure is reported through divError.
Result<divHandle> divOpen(const std::string& filter, int32_t layer, int16_t priority, uint64_t flags);

// The message for the user for a Windows error code that a WinDivert call left.
Error divError(uint32_t code);

// WinDivertHelperCalcChecksums with flags 0; the result is not examined.
void calcChecksums(std::span<uint8_t> pkt, divAddr& addr);

}  // namespace orvik::sys
