// The test side of fakedivert: the channel that a test drives.
//
// Control drives the library loaded in the test's own process (the one sys::loadDivert loaded
// from the same folder). Peer plays the same part over loopback TCP for a library loaded by
// another process, which finds it through FAKEDIVERT_PEER=127.0.0.1:<port>.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/divert.h"
#include "tools/fakedivert/channel.h"

namespace orvik::fakedivert {

// The folder that holds the built library and its stand-in driver file, in the form the
// running program's loadDivert takes.
std::string libraryDir();
// The same library built without the batched calls, as older WinDivert libraries are.
std::string singleLibraryDir();

struct SentPacket {
  uint32_t open = 0;  // which open's handle sent it (0 = the first open since the reset)
  sys::divAddr addr;
  std::vector<uint8_t> bytes;
};

class Control {
 public:
  // Binds the control functions of the library in `dir` (loading it, or finding it loaded).
  static Result<Control> load(const std::string& dir = libraryDir());

  // Forgets every open, rule and sent packet; the handles of earlier opens then fail.
  void reset();
  // Fails each later open whose filter contains `contains` (every open when empty) with `code`.
  void failOpen(const std::string& contains, uint32_t code);
  // Refuses the filters that compare address ranges.
  void refuseMainFilter(bool on);

  // Every open's filter since the reset, failed ones included, in order.
  std::vector<std::string> filters();
  HandleState state(uint32_t open);
  // Sends made on a handle after its shutdown or close, since the reset.
  uint32_t closedSends();
  // Of those, sends on a handle already closed (its value may name another object on Windows).
  uint32_t sendsAfterClose();
  // Closes that came while another handle was still open (see fdvEarlyCloses).
  uint32_t earlyCloses();
  // The `nth` packet (from 0) that `open` is asked to send from now on fails with `code`.
  bool failSendAt(uint32_t open, uint64_t nth, uint32_t code);
  // While on, the receives of `open` hand out its queued packets over and over and its sends are
  // only counted: a steady stream through the handle that allocates nothing.
  bool repeat(uint32_t open, bool on);
  // While on, receives on `open` wait although packets are queued: pushed packets gather into
  // one batch for the receive that follows.
  bool pause(uint32_t open, bool on);
  // Packets sent through any handle since the reset, counted ones included.
  uint64_t sentCount();
  // Batched receives on `open` that returned packets, and how many packets they returned.
  std::pair<uint64_t, uint64_t> batches(uint32_t open);
  // Every receive on `open` fails at once with `code` until called again with 0.
  bool failRecv(uint32_t open, uint32_t code);
  // Receives asked for on `open`, failed ones included.
  uint64_t recvCalls(uint32_t open);
  // Waits (real time, up to `timeout`) until `n` receives are blocked on open `open`.
  bool waitReceivers(uint32_t open, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Hands a packet to the receives of open `open`; false when that handle is not open.
  bool push(uint32_t open, std::span<const uint8_t> pkt, const sys::divAddr& addr);
  // The oldest packet sent through any handle, waiting up to `timeout` for one.
  std::optional<SentPacket> takeSent(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct fns;
  std::shared_ptr<fns> f_;
};

// The channel served over loopback TCP to one library in another process.
class Peer {
 public:
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Listening on 127.0.0.1; false when no socket could be made.
  bool listening() const;
  // The value for FAKEDIVERT_PEER.
  std::string address() const;

  void failOpen(const std::string& contains, uint32_t code);
  void refuseMainFilter(bool on);
  // Waits (real time) until the library has made `n` opens; their filters, in order.
  std::vector<std::string> waitOpens(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  HandleState state(uint32_t open);
  bool push(uint32_t open, std::span<const uint8_t> pkt, const sys::divAddr& addr);
  std::optional<SentPacket> takeSent(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace orvik::fakedivert
