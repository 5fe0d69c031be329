// The tunnel configuration text (WireGuard configuration file shape) and its record.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/constants.h"
#include "wg/key.h"

namespace orvik::wg {

struct Config {
  Key PrivateKey;                             // our static X25519 private key
  PublicKey PeerPublic{};                     // the server's static public key
  Key PSK;                                    // all zero when absent
  std::optional<std::array<uint8_t, 4>> Address;  // our tunnel address, network order
  std::string DNS;                            // first DNS server given; unused
  int MTU = defaultMTU;                       // bound for padded transport plaintexts
  std::string Endpoint;                       // host:port, resolved later
  std::chrono::seconds Keepalive = defaultKeepalive;  // 0 or less: off
};

// Flat parse: sections ignored, keys matched case-insensitively, later lines win.
Result<Config> ParseConfig(std::string_view text);

// Standard padded base64 of exactly 32 bytes, white space trimmed; else errs::BadKey.
Result<Key> decodeKey(std::string_view text);

}  // namespace orvik::wg
