#include "wg/config.h"

#include <gtest/gtest.h>

#include <functional>

// GCC 12 warns falsely about std::string concatenation at -O2 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "base/hex.h"
#include "wg/errors.h"

namespace orvik::wg {
namespace {

std::string keyText(uint8_t fill) { return base64Encode(std::vector<uint8_t>(32, fill)); }

const std::string priv = keyText(0x11), peer = keyText(0x22), psk = keyText(0x33);

// A complete configuration with `extra` lines appended (later lines win).
std::string withLines(const std::string& extra) {
  return "[Interface]\nPrivateKey = " + priv + "\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = " + peer +
         "\nEndpoint = relay.example:51820\n" + extra;
}

std::string addr(const Config& c) {
  if (!c.Address) return "none";
  const auto& a = *c.Address;
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

TEST(ParseConfigTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: parses
    std::function<void(const Config&)> check;
  } cases[] = {
      {"defaults", withLines(""), "",
       [](const Config& c) {
         EXPECT_EQ(toHex(c.PrivateKey.bytes()), toHex(std::vector<uint8_t>(32, 0x11)));
         EXPECT_EQ(toHex(c.PeerPublic), toHex(std::vector<uint8_t>(32, 0x22)));
         EXPECT_TRUE(c.PSK.isZero());
         EXPECT_EQ(addr(c), "10.7.0.2");
         EXPECT_EQ(c.DNS, "");
         EXPECT_EQ(c.MTU, 1340);
         EXPECT_EQ(c.Endpoint, "relay.example:51820");
         EXPECT_EQ(c.Keepalive, std::chrono::seconds(25));
       }},
      {"keys in any case, sections ignored, psk read",
       "PRIVATEKEY=" + priv + "\nprivateKey = " + priv + "\n[Peer]\npUbLiCkEy=" + peer + "\nPresharedKey = " + psk +
           "\nADDRESS=10.7.0.2\nEndPoint=1.2.3.4:5\n",
       "", [](const Config& c) { EXPECT_EQ(toHex(c.PSK.bytes()), toHex(std::vector<uint8_t>(32, 0x33))); }},
      {"key with a blank inside is ignored", withLines("Private Key = not a key\n"), "", nullptr},
      {"CRLF line ends", "PrivateKey = " + priv + "\r\nAddress = 10.7.0.2/32\r\nPublicKey = " + peer +
                             "\r\nEndpoint = h:1\r\nMTU = 1280\r\n",
       "", [](const Config& c) {
         EXPECT_EQ(c.Endpoint, "h:1");
         EXPECT_EQ(c.MTU, 1280);
       }},
      {"comment lines and lines without =", withLines("# MTU = 1\njust words\n[Section]\n"), "",
       [](const Config& c) { EXPECT_EQ(c.MTU, 1340); }},
      {"address list, IPv4 first", withLines("Address = 10.7.0.3/32, fd00::2/128\n"), "",
       [](const Config& c) { EXPECT_EQ(addr(c), "10.7.0.3"); }},
      {"address list, IPv6 first", withLines("Address = fd00::2/128, 10.7.0.2/32\n"), "incomplete WireGuard config", nullptr},
      {"address with blank before comma", withLines("Address = 10.7.0.2 ,10.7.0.3\n"), "incomplete WireGuard config", nullptr},
      {"address IPv4-mapped", withLines("Address = ::ffff:10.7.0.9/128\n"), "",
       [](const Config& c) { EXPECT_EQ(addr(c), "10.7.0.9"); }},
      {"address bare", withLines("Address = 192.168.1.250\n"), "", [](const Config& c) { EXPECT_EQ(addr(c), "192.168.1.250"); }},
      {"address prefix too long", withLines("Address = 10.7.0.2/33\n"), "incomplete WireGuard config", nullptr},
      {"address garbage", withLines("Address = 10.7.0.256\n"), "incomplete WireGuard config", nullptr},
      {"later valid address wins", withLines("Address = fd00::1\nAddress = 10.9.9.9/24\n"), "",
       [](const Config& c) { EXPECT_EQ(addr(c), "10.9.9.9"); }},
      {"dns first of list", withLines("DNS = 1.1.1.1, 8.8.8.8\n"), "", [](const Config& c) { EXPECT_EQ(c.DNS, "1.1.1.1"); }},
      {"mtu with comment", withLines("MTU = 1280 # small\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1280); }},
      {"mtu letters keep default", withLines("MTU = abc\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1340); }},
      {"mtu letters keep earlier", withLines("MTU = 1400\nMTU = x\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1400); }},
      {"mtu hex", withLines("MTU = 0x500\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1280); }},
      // Each base on a line of its own, so that a wrong parse of one cannot hide behind another.
      {"mtu octal", withLines("MTU = 0o2400\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1280); }},
      {"mtu binary", withLines("MTU = 0b10100000000\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1280); }},
      {"mtu octal digits stop at 8", withLines("MTU = 0o22008\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1152); }},
      // Below 576 nothing is meant: the value is ignored like unreadable text.
      {"mtu negative", withLines("MTU = -1\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1340); }},
      {"mtu zero", withLines("MTU = 0\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1340); }},
      {"mtu typo", withLines("MTU = 39\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1340); }},
      {"mtu 575 keeps earlier", withLines("MTU = 1400\nMTU = 575\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1400); }},
      {"mtu 576", withLines("MTU = 576\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 576); }},
      {"mtu beyond int", withLines("MTU = 0x100000000\n"), "", [](const Config& c) { EXPECT_EQ(c.MTU, 1340); }},
      {"keepalive off", withLines("PersistentKeepalive = off\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Keepalive, std::chrono::seconds(0)); }},
      {"keepalive zero", withLines("PersistentKeepalive = 0\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Keepalive, std::chrono::seconds(0)); }},
      {"keepalive 15", withLines("persistentkeepalive=15\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Keepalive, std::chrono::seconds(15)); }},
      {"keepalive 65535", withLines("PersistentKeepalive = 65535\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Keepalive, std::chrono::seconds(65535)); }},
      {"keepalive huge clamps", withLines("PersistentKeepalive = 9223372036854775807\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Keepalive, std::chrono::seconds(65535)); }},
      {"keepalive beyond 64 bits clamps", withLines("PersistentKeepalive = 99999999999999999999999\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Keepalive, std::chrono::seconds(65535)); }},
      {"keepalive negative is off", withLines("PersistentKeepalive = -5\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Keepalive, std::chrono::seconds(0)); }},
      {"endpoint keeps comment", withLines("Endpoint = h:1 # relay\n"), "",
       [](const Config& c) { EXPECT_EQ(c.Endpoint, "h:1 # relay"); }},
      {"ignored keys", withLines("AllowedIPs = 0.0.0.0/0\nListenPort = 1\n"), "", nullptr},
      {"bad private key", withLines("PrivateKey = abc\n"), "privatekey: bad key", nullptr},
      {"bad public key (URL-safe alphabet)", withLines(std::string("PublicKey = ").append(42, '_').append("A=\n")), "publickey: bad key", nullptr},
      {"bad preshared key (31 bytes)", withLines("PresharedKey = " + base64Encode(std::vector<uint8_t>(31, 1)) + "\n"),
       "presharedkey: bad key", nullptr},
      {"bad key stops at once", "PublicKey = nope\nPrivateKey = also bad\n", "publickey: bad key", nullptr},
      {"zero public key", withLines("PublicKey = " + keyText(0) + "\n"), "incomplete WireGuard config", nullptr},
      {"no endpoint", withLines("Endpoint =\n"), "incomplete WireGuard config", nullptr},
      {"endpoint port 0", withLines("Endpoint = 198.18.1.2:0\n"), "incomplete WireGuard config", nullptr},
      {"endpoint port 00", withLines("Endpoint = relay.example:00\n"), "incomplete WireGuard config", nullptr},
      {"endpoint port 10", withLines("Endpoint = relay.example:10\n"), "", nullptr},
      {"no private key", "Address = 10.7.0.2\nPublicKey = " + peer + "\nEndpoint = h:1\n", "incomplete WireGuard config", nullptr},
      {"empty", "", "incomplete WireGuard config", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
      if (c.err.ends_with("bad key")) {
        EXPECT_TRUE(r.error().is(errs::BadKey)) << c.name;
      } else {
        EXPECT_TRUE(r.error().is(errs::IncompleteConfig)) << c.name;
      }
    }
  }
}

TEST(DecodeKeyTest, Table) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {keyText(0x7f), true},
      {"  " + keyText(0x7f) + "\t", true},          // trimmed
      {keyText(0).substr(0, 43), false},            // padding missing
      {keyText(0) + "=", false},                    // wrong padding
      {base64Encode(std::vector<uint8_t>(33, 1)), false},
      {"", false},
      {std::string(43, '-').append("="), false},    // not the standard alphabet
      {keyText(1).replace(10, 1, " "), false},      // blank inside
  };
  for (const auto& c : cases) {
    auto r = decodeKey(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << "'" << c.text << "'";
    if (!c.ok) {
      EXPECT_TRUE(r.error().is(errs::BadKey));
    }
  }
  auto k = decodeKey(keyText(0x7f));
  EXPECT_EQ(toHex(k->bytes()), toHex(std::vector<uint8_t>(32, 0x7f)));
}

}  // namespace
}  // namespace orvik::wg
