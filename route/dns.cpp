#include "route/dns.h"

#include <cstring>

#include "base/bytes.h"
#include "route/constants.h"

namespace orvik::route {

namespace {

void lowerInPlace(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// readName, with the labels collected only when `name` is given: record owner names are read
// just to find where the record goes on.
std::pair<size_t, bool> walkName(std::span<const uint8_t> msg, size_t p, std::string* name) {
  if (name) name->clear();
  int jumps = 0;
  size_t end = 0;
  bool jumped = false;
  bool first = true;
  while (jumps < kDNSMaxJumps && p < msg.size()) {
    const uint8_t b = msg[p];
    if (b == 0) return {jumped ? end : p + 1, true};
    if (b >= 0xC0) {  // compression pointer
      if (p + 1 >= msg.size()) return {0, false};
      ++jumps;
      if (!jumped) {
        jumped = true;
        end = p + 2;
      }
      p = ((static_cast<size_t>(b) << 8) | msg[p + 1]) & 0x3FFF;
      continue;
    }
    // A label; the bit patterns 01 and 10 on top are read as plain lengths (up to 191).
    const size_t len = b;
    if (p + 1 + len > msg.size()) return {0, false};
    if (name) {
      if (!first) name->push_back('.');
      name->append(reinterpret_cast<const char*>(&msg[p + 1]), len);
    }
    first = false;
    p += 1 + len;
  }
  return {0, false};
}

}  // namespace

std::pair<size_t, bool> readName(std::span<const uint8_t> msg, size_t pos, std::string& name) {
  return walkName(msg, pos, &name);
}

bool parseDNSAnswer(std::span<const uint8_t> msg, dnsAnswer& out) {
  out.name.clear();
  out.addrs.clear();
  if (msg.size() < kDNSHeader) return false;
  if ((msg[2] & kDNSFlagQR) == 0) return false;
  if (loadBE16(&msg[4]) != 1) return false;
  auto [qend, ok] = walkName(msg, kDNSHeader, &out.name);
  if (!ok || qend + 4 > msg.size()) {  // no name, or no room for the question's type and class
    out.name.clear();
    return false;
  }
  lowerInPlace(out.name);

  size_t p = qend + 4;
  const unsigned answers = loadBE16(&msg[6]);
  for (unsigned i = 0; i < answers; ++i) {
    auto [at, named] = walkName(msg, p, nullptr);
    if (!named || msg.size() - at < kDNSRecordFixed) break;
    const uint16_t type = loadBE16(&msg[at]);
    const uint16_t cls = loadBE16(&msg[at + 2]);
    const size_t rdlen = loadBE16(&msg[at + 8]);
    const size_t data = at + kDNSRecordFixed;
    if (rdlen > msg.size() - data) break;
    if (type == kDNSTypeA && cls == kDNSClassIN && rdlen == 4) {
      Addr4 a;
      std::memcpy(a.data(), &msg[data], 4);
      out.addrs.push_back(a);
    }
    p = data + rdlen;
  }
  return true;
}

std::pair<dnsAnswer, bool> parseDNSAnswer(std::span<const uint8_t> msg) {
  dnsAnswer a;
  const bool ok = parseDNSAnswer(msg, a);
  return {std::move(a), ok};
}

bool domainMatch(std::string_view name, std::string_view domain) {
  if (name == domain) return true;
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

}  // namespace orvik::route
