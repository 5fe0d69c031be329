#include "wg/config.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "wg/errors.h"

namespace orvik::wg {
namespace {

using Addr4 = std::array<uint8_t, 4>;

// Dotted decimal, four parts, no leading zeros, each 0..255.
std::optional<Addr4> parseIPv4(std::string_view s) {
  Addr4 a{};
  auto parts = split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  for (size_t i = 0; i < 4; i++) {
    std::string_view p = parts[i];
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + unsigned(ch - '0');
    }
    if (v > 255) return std::nullopt;
    a[i] = uint8_t(v);
  }
  return a;
}

// RFC 4291 text form, "::" compression and a trailing dotted IPv4 part allowed, no zone.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int gap = -1;  // where "::" stands, in 16-bit groups
  int groups = 0;
  if (s.size() >= 2 && s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      auto v4 = parseIPv4(part);
      if (!v4 || groups > 6) return std::nullopt;
      std::memcpy(out.data() + 2 * groups, v4->data(), 4);
      groups += 2;
      s = {};
      break;
    }
    if (part.empty() || part.size() > 4 || groups >= 8) return std::nullopt;
    unsigned v = 0;
    for (char ch : part) {
      int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + unsigned(d);
    }
    out[2 * groups] = uint8_t(v >> 8);
    out[2 * groups + 1] = uint8_t(v);
    groups++;
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = groups;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (gap < 0) {
    if (groups != 8) return std::nullopt;
    return out;
  }
  if (groups > 7) return std::nullopt;
  // Move the groups after the gap to the end.
  int tail = groups - gap;
  std::memmove(out.data() + 16 - 2 * tail, out.data() + 2 * gap, size_t(2 * tail));
  std::memset(out.data() + 2 * gap, 0, size_t(16 - 2 * groups));
  return out;
}

constexpr uint8_t v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A bare address in its IPv4 form: an IPv4 address, or the IPv4-mapped IPv6 form. Other IPv6
// addresses and unparsable text give none; `bits` is the width of the family that parsed.
std::optional<Addr4> bareAddress(std::string_view s, int* bits) {
  if (auto v4 = parseIPv4(s)) {
    *bits = 32;
    return v4;
  }
  auto v6 = parseIPv6(s);
  *bits = v6 ? 128 : 0;
  if (!v6 || std::memcmp(v6->data(), v4MappedPrefix, sizeof v4MappedPrefix) != 0) return std::nullopt;
  return Addr4{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
}

// "10.7.0.2/32" or "10.7.0.2". A prefix length is decimal, without leading zeros, at most the
// family's width; text with a bad prefix is also no bare address, so it gives none.
std::optional<Addr4> parseAddress(std::string_view s) {
  int bits = 0;
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bareAddress(s, &bits);
  std::string_view len = s.substr(slash + 1);
  auto a = bareAddress(s.substr(0, slash), &bits);
  if (bits == 0 || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int n = 0;
  for (char ch : len) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  if (n > bits) return std::nullopt;
  return a;
}

// A leading integer: optional sign, then 0x / 0o / 0b and digits of that base, or decimal digits.
// Text after it is ignored. False when no integer can be read; one too large for 64 bits
// saturates, so the callers' range checks see it as the huge value it is.
bool leadingInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < s.size(); i++) {
    char ch = s[i];
    int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : 99;
    if (d >= base) break;
    if (v > (uint64_t(std::numeric_limits<int64_t>::max()) - uint64_t(d)) / uint64_t(base))
      v = uint64_t(std::numeric_limits<int64_t>::max());
    else
      v = v * uint64_t(base) + uint64_t(d);
    digits++;
  }
  if (digits == 0) return false;
  *out = neg ? -int64_t(v) : int64_t(v);
  return true;
}

// "host:port" whose port is written as the number 0: nothing can be sent there. Other port text
// is left to the resolver, which reports it when the endpoint is used.
bool portZero(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == endpoint.size()) return false;
  for (char ch : endpoint.substr(colon + 1))
    if (ch != '0') return false;
  return true;
}

}  // namespace

Result<Key> decodeKey(std::string_view text) {
  auto raw = base64Decode(trimSpace(text));
  if (!raw) return fail(errs::BadKey);
  if (raw->size() != Key::size) {
    wipe(raw->data(), raw->size());
    return fail(errs::BadKey);
  }
  Key k(std::span<const uint8_t, Key::size>(raw->data(), Key::size));
  wipe(raw->data(), raw->size());
  return k;
}

Result<Config> ParseConfig(std::string_view text) {
  Config c;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // section headers and stray words
    std::string key = toLower(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));

    if (key == "privatekey" || key == "publickey" || key == "presharedkey") {
      auto k = decodeKey(value);
      if (!k) return fail(errorf("%s: %w", key, k.error()));
      if (key == "privatekey") c.PrivateKey = *k;
      else if (key == "presharedkey") c.PSK = *k;
      else std::memcpy(c.PeerPublic.data(), k->data(), Key::size);
    } else if (key == "address") {
      c.Address = parseAddress(value.substr(0, value.find(',')));
    } else if (key == "dns") {
      c.DNS = std::string(trimSpace(value.substr(0, value.find(','))));
    } else if (key == "mtu") {
      int64_t v;
      if (!leadingInt(value, &v) || v > std::numeric_limits<int>::max()) continue;
      // A tiny MTU leaves no room for a TCP segment (the MSS clamp would reach 0): a typo, not a
      // setting. IPv4 hosts must take 576-byte datagrams, so nothing below it is meant.
      if (v < minMTU) {
        log::logf("tunnel config: mtu %d is below %d, ignored", v, minMTU);
        continue;
      }
      c.MTU = int(v);
    } else if (key == "endpoint") {
      c.Endpoint = std::string(value);
    } else if (key == "persistentkeepalive") {
      int64_t v = 0;
      if (!leadingInt(value, &v)) v = 0;
      // WireGuard's own range; beyond it the nanosecond comparisons of the timer would overflow.
      c.Keepalive = std::chrono::seconds(std::clamp<int64_t>(v, 0, maxKeepaliveSeconds));
    }
  }
  bool peerZero = true;
  for (uint8_t b : c.PeerPublic) peerZero = peerZero && b == 0;
  if (!c.Address || c.Endpoint.empty() || portZero(c.Endpoint) || peerZero || c.PrivateKey.isZero())
    return fail(errs::IncompleteConfig);
  return c;
}

}  // namespace orvik::wg
