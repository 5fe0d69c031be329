// Reading the question and the IPv4 addresses of a DNS answer (RFC 1035), for the learning of
// login server addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "route/packet.h"

namespace orvik::route {

struct dnsAnswer {
  std::string name;          // the question name, lower case
  std::vector<Addr4> addrs;  // the A records of class IN, in answer order
};

// Reads `msg` as an answer into `out`, reusing its buffers; false when it is not one. A walk of
// the answer records that ends early (a cut or malformed record) keeps what it found before.
bool parseDNSAnswer(std::span<const uint8_t> msg, dnsAnswer& out);
// The same, into fresh buffers.
std::pair<dnsAnswer, bool> parseDNSAnswer(std::span<const uint8_t> msg);

// Reads the name at `pos` into `name` (labels joined with ".", no trailing dot, bytes as they
// are) and returns the position just after the name as it stands at `pos`, with a success flag.
// Compression pointers are followed; the 20th jump fails, which ends pointer loops.
std::pair<size_t, bool> readName(std::span<const uint8_t> msg, size_t pos, std::string& name);

// True when `name` equals `domain` or ends with "." followed by it.
bool domainMatch(std::string_view name, std::string_view domain);

}  // namespace orvik::route
