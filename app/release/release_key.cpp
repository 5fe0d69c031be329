#include "app/release/release_key.h"

#include "app/release/release_signature.h"

namespace orvik::app {

std::optional<wg::Ed25519Public> builtInReleaseKey() {
#ifdef ORVIK_UPDATE_KEY
  // The configure step checked its form; a key that does not decode counts as none.
  if (auto k = parseReleasePublicKey(ORVIK_UPDATE_KEY)) return *k;
#endif
  return std::nullopt;
}

}  // namespace orvik::app
