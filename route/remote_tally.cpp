#include "route/remote_tally.h"

#include <algorithm>
#include <cstring>

#include "route/constants.h"

namespace orvik::route {

namespace {

size_t home(uint32_t key) { return (key * 2654435761u) >> 26; }  // Fibonacci hash to 6 bits

}  // namespace

static_assert(remoteTally::kSlots == 64, "home() hashes to 6 bits");

void remoteTally::count(const Addr4& ip, std::string_view program, Clock::Mono now) {
  uint32_t key;
  std::memcpy(&key, ip.data(), 4);
  if (key == 0) return;
  const size_t h = home(key);
  slot* target = nullptr;
  for (size_t i = 0; i < kProbe; i++) {
    slot& s = slots_[(h + i) % kSlots];
    if (s.key == key) {
      target = &s;
      break;
    }
    // A free slot, or else the one least recently used, takes a new address.
    if (!target || (target->key != 0 && (s.key == 0 || s.last < target->last))) target = &s;
  }
  // A remote silent for the whole active window starts counting again, so that an old bulk
  // transfer does not outrank today's game server. The name is written only when counting
  // starts: the program rarely changes, and the packet path stays a few stores.
  if (target->key != key || now - target->last > kActiveWindow) {
    target->key = key;
    target->packets = 0;
    const size_t len = std::min(program.size(), kNameMax);
    std::memcpy(target->name.data(), program.data(), len);
    target->nameLen = uint8_t(len);
  }
  target->packets++;
  target->last = now;
}

std::vector<busyRemote> remoteTally::busiest(Clock::Mono now, Clock::Duration window, size_t n) const {
  std::vector<const slot*> live;
  for (const slot& s : slots_) {
    if (s.key != 0 && now - s.last < window) live.push_back(&s);
  }
  std::sort(live.begin(), live.end(), [](const slot* a, const slot* b) {
    if (a->packets != b->packets) return a->packets > b->packets;
    return a->last > b->last;
  });
  if (live.size() > n) live.resize(n);
  std::vector<busyRemote> out;
  for (const slot* s : live) {
    busyRemote r;
    std::memcpy(r.ip.data(), &s->key, 4);
    r.program.assign(s->name.data(), s->nameLen);
    r.packets = s->packets;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace orvik::route
