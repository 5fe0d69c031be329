// Any text as a tunnel configuration, and any value as a key: no crash, a parsed configuration
// is complete and usable by the tunnel's timers, and writing it out again parses to the same
// record.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/hex.h"
#include "wg/config.h"

using namespace orvik::wg;

namespace {

std::string dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string written(const Config& c) {
  std::string t = "[Interface]\nPrivateKey = " + orvik::base64Encode(c.PrivateKey.bytes()) + "\n";
  t += "Address = " + dotted(*c.Address) + "/32\n";
  if (!c.DNS.empty()) t += "DNS = " + c.DNS + "\n";
  t += "MTU = " + std::to_string(c.MTU) + "\n";
  t += "[Peer]\nPublicKey = " + orvik::base64Encode(c.PeerPublic) + "\n";
  t += "PresharedKey = " + orvik::base64Encode(c.PSK.bytes()) + "\n";
  t += "Endpoint = " + c.Endpoint + "\n";
  t += "PersistentKeepalive = " + std::to_string(c.Keepalive.count()) + "\n";
  return t;
}

bool same(const Config& a, const Config& b) {
  return a.PrivateKey == b.PrivateKey && a.PeerPublic == b.PeerPublic && a.PSK == b.PSK && a.Address == b.Address &&
         a.DNS == b.DNS && a.MTU == b.MTU && a.Endpoint == b.Endpoint && a.Keepalive == b.Keepalive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A decoded key encodes back to a value that decodes to the same bytes.
  if (auto k = decodeKey(text)) {
    auto again = decodeKey(orvik::base64Encode(k->bytes()));
    if (!again || !(*again == *k)) std::abort();
  }

  auto c = ParseConfig(text);
  if (!c) {
    if (c.error().text().empty()) std::abort();
    return 0;
  }
  bool peerZero = true;
  for (uint8_t b : c->PeerPublic) peerZero = peerZero && b == 0;
  if (!c->Address || c->Endpoint.empty() || peerZero || c->PrivateKey.isZero()) std::abort();
  // The tunnel compares the keepalive with monotonic time differences: it must fit them.
  if (c->Keepalive > std::chrono::duration_cast<std::chrono::seconds>(orvik::Clock::Duration::max())) std::abort();

  auto again = ParseConfig(written(*c));
  if (!again || !same(*c, *again)) std::abort();
  return 0;
}
