#include "sys/posix/capture_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include "base/bytes.h"
#include "base/format.h"
#include "base/text.h"

namespace orvik::sys::capture {

namespace {

bool parseIPv4(std::string_view s, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool parsePort(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return false;
  out = uint16_t(v);
  return true;
}

// Splits at top-level " and " (outside parentheses).
std::vector<std::string_view> conjuncts(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '(') depth++;
    if (s[i] == ')') depth--;
    if (depth == 0 && s.substr(i).starts_with(" and ")) {
      out.push_back(trimSpace(s.substr(start, i - start)));
      start = i + 5;
      i += 4;
    }
  }
  out.push_back(trimSpace(s.substr(start)));
  return out;
}

std::vector<std::string_view> disjuncts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = s.find(" or ", start)) != std::string_view::npos; start = at + 4)
    out.push_back(trimSpace(s.substr(start, at - start)));
  out.push_back(trimSpace(s.substr(start)));
  return out;
}

// "field OP value" with OP one of < > == !=.
bool comparison(std::string_view t, std::string_view field, std::string_view op, std::string_view& value) {
  std::string prefix = std::string(field) + " " + std::string(op) + " ";
  if (!t.starts_with(prefix)) return false;
  value = trimSpace(t.substr(prefix.size()));
  return true;
}

}  // namespace

Result<Filter> parseFilter(std::string_view text) {
  Filter f;
  bool dir = false, family = false;
  for (std::string_view t : conjuncts(text)) {
    std::string_view v;
    if (t == "outbound" || t == "inbound") {
      f.outbound = t == "outbound";
      dir = true;
    } else if (t == "!loopback") {
      // The TUN path never carries loopback traffic.
    } else if (t == "ip" || t == "ipv6" || t == "(ip or ipv6)") {
      f.ipv4 = t != "ipv6";
      f.ipv6 = t != "ip";
      family = true;
    } else if (t == "tcp" || t == "udp" || t == "(tcp or udp)") {
      f.tcp = t != "udp";
      f.udp = t != "tcp";
    } else if (comparison(t, "udp.SrcPort", "==", v)) {
      uint16_t port;
      if (!parsePort(v, port)) return fail(errorf("filter: bad port in %s", t));
      f.srcPort = port;
      f.tcp = false;
    } else if (comparison(t, "ip.DstAddr", "<", v)) {
      uint32_t a;
      if (!parseIPv4(v, a) || a == 0) return fail(errorf("filter: bad address in %s", t));
      f.exempt.emplace_back(a, 0xffffffffu);
    } else if (t.starts_with("(") && t.ends_with(")")) {
      auto parts = disjuncts(t.substr(1, t.size() - 2));
      std::string_view a, b;
      uint32_t lo, hi;
      uint16_t port;
      if (parts.size() == 3 && parts[0] == "tcp" && comparison(parts[1], "ip.DstAddr", "!=", a) &&
          comparison(parts[2], "udp.DstPort", "!=", b) && parseIPv4(a, lo) && parsePort(b, port)) {
        f.skip = true;
        storeBE32(f.skipIP.data(), lo);
        f.skipPort = port;
      } else if (parts.size() == 2 && comparison(parts[0], "ip.DstAddr", "<", a) &&
                 comparison(parts[1], "ip.DstAddr", ">", b) && parseIPv4(a, lo) && parseIPv4(b, hi) && lo <= hi) {
        f.exempt.emplace_back(lo, hi);
      } else {
        return fail(errorf("filter: not understood: %s", t));
      }
    } else {
      return fail(errorf("filter: not understood: %s", t));
    }
  }
  if (!dir || !family) return fail(errorf("filter: needs a direction and ip or ipv6: %s", text));
  if (f.outbound && f.ipv4 && f.ipv6) return fail(errorf("filter: outbound capture takes one of ip or ipv6: %s", text));
  if (!f.outbound && (f.tcp || f.srcPort < 0))
    return fail(errorf("filter: only inbound UDP from one source port is offered: %s", text));
  return f;
}

bool matches4(const Filter& f, const uint8_t* pkt, size_t n) {
  if (n < 20 || (pkt[0] >> 4) != 4) return false;
  uint8_t proto = pkt[9];
  if (!((proto == 6 && f.tcp) || (proto == 17 && f.udp))) return false;
  uint32_t dst = loadBE32(pkt + 16);
  for (auto [lo, hi] : f.exempt)
    if (dst >= lo && dst <= hi) return false;
  if (f.skip && proto == 17 && dst == loadBE32(f.skipIP.data())) {
    size_t ihl = size_t(pkt[0] & 15) * 4;
    if (n >= ihl + 4 && loadBE16(pkt + ihl + 2) == f.skipPort) return false;
  }
  return true;
}

bool matchesInbound(const Filter& f, const uint8_t* pkt, size_t n) {
  if (f.outbound || n == 0) return false;
  size_t at = 0, end = n;
  if ((pkt[0] >> 4) == 4) {
    if (!f.ipv4 || n < 20 || pkt[9] != 17) return false;
    if ((loadBE16(pkt + 6) & 0x1fff) != 0) return false;  // a later fragment
    at = size_t(pkt[0] & 15) * 4;
    end = std::min(n, size_t(loadBE16(pkt + 2)));
    if (at < 20 || end < at + 8) return false;
  } else if ((pkt[0] >> 4) == 6) {
    if (!f.ipv6 || n < 40) return false;
    end = std::min(n, 40 + size_t(loadBE16(pkt + 4)));
    uint8_t next = pkt[6];
    at = 40;
    // Each step moves at least 8 bytes, so the walk ends.
    while (next != 17) {
      if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
        if (end < at + 2) return false;
        const size_t len = (size_t(pkt[at + 1]) + 1) * 8;
        next = pkt[at];
        at += len;
      } else if (next == 44) {  // fragment: only the first one carries the UDP header
        if (end < at + 8 || (loadBE16(pkt + at + 2) & 0xfff8) != 0) return false;
        next = pkt[at];
        at += 8;
      } else {
        return false;
      }
    }
    if (end < at + 8) return false;
  } else {
    return false;
  }
  return f.srcPort < 0 || loadBE16(pkt + at) == f.srcPort;
}

}  // namespace orvik::sys::capture
