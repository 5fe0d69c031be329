// The release key this build trusts: the ORVIK_UPDATE_KEY setting at configure time. A build
// without one cannot verify a release, so it never updates itself.
#pragma once

#include <optional>

#include "wg/ed25519.h"

namespace orvik::app {

std::optional<wg::Ed25519Public> builtInReleaseKey();

}  // namespace orvik::app
