// The responder's side of the handshake and transport messages, for tests that play the server
// themselves (a scripted peer on a loopback socket).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "wg/constants.h"
#include "wg/key.h"

namespace orvik::wg::testing {

// Transport keys as the server holds them.
struct serverSession {
  Key send;                 // = the client's recv
  Key recv;                 // = the client's send
  uint32_t localIndex = 0;  // the server's index: the receiver field of the client's messages
  uint32_t remoteIndex = 0; // the client's index: the receiver field of ours
  uint64_t sendCounter = 0;
};

struct response {
  std::array<uint8_t, messageResponseSize> msg{};
  serverSession keys;
  std::array<uint8_t, timestampSize> timestamp{};  // the initiation's TAI64N label
};

class Responder {
 public:
  Responder(const Key& serverPriv, const PublicKey& clientPub, const Key& psk = Key());

  // Checks an initiation from the client (mac1, static key, timestamp) and answers it.
  Result<response> respond(std::span<const uint8_t> initiation) const;

  // A transport message to the client with the session's next counter.
  static std::vector<uint8_t> seal(serverSession& s, std::span<const uint8_t> packet);
  static std::vector<uint8_t> sealWithCounter(const serverSession& s, uint64_t counter, std::span<const uint8_t> packet);
  // The plaintext (padding included) of a transport message from the client.
  static Result<std::vector<uint8_t>> open(const serverSession& s, std::span<const uint8_t> msg);

 private:
  Key priv_;
  PublicKey pub_{};
  PublicKey clientPub_;
  Key psk_;
};

using Cookie = std::array<uint8_t, 16>;
// A server's cookie reply to `initiation` carrying `cookie`, under a fresh random nonce.
std::vector<uint8_t> cookieReply(const PublicKey& serverPub, std::span<const uint8_t> initiation, const Cookie& cookie);
// Whether the initiation's mac2 proves `cookie`.
bool hasMac2Of(std::span<const uint8_t> initiation, const Cookie& cookie);

// A fresh X25519 key pair.
struct x25519KeyPair {
  Key priv;
  PublicKey pub{};
};
x25519KeyPair newX25519KeyPair();

// An IPv4/UDP packet with both checksums filled.
std::vector<uint8_t> udpPacket(std::array<uint8_t, 4> src, uint16_t srcPort, std::array<uint8_t, 4> dst,
                               uint16_t dstPort, std::span<const uint8_t> payload);
// The payload of an IPv4/UDP packet, empty when it is not one.
std::vector<uint8_t> udpPayload(std::span<const uint8_t> packet);

}  // namespace orvik::wg::testing
