#include "route/server_paths.h"

namespace orvik::route {

uint8_t serverPaths::get(uint32_t server, uint8_t otherwise) const {
  for (size_t i = 0, at = home(server); i < kSlots; i++, at = (at + 1) % kSlots) {
    if (!slots_[at].used) return otherwise;
    if (slots_[at].server == server) return slots_[at].path;
  }
  return otherwise;
}

bool serverPaths::set(uint32_t server, uint8_t path) {
  for (size_t i = 0, at = home(server); i < kSlots; i++, at = (at + 1) % kSlots) {
    if (!slots_[at].used || slots_[at].server == server) {
      slots_[at] = {server, path, true};
      return true;
    }
  }
  return false;
}

void serverPaths::move(uint8_t from, uint8_t to) {
  for (slot& s : slots_) {
    if (s.used && s.path == from) s.path = to;
  }
}

}  // namespace orvik::route
