// Measuring one server by a handshake alone: initiations on a socket of the probe's own, timed
// until an answer is accepted. No tunnel is made.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "wg/config.h"

namespace orvik::wg {

// The probe's own error when no initiation was answered within the time.
extern const Error ProbeNoResponse;  // "no response"

// At most three initiations within `timeout` (counted after resolution and socket opening), each
// waiting up to 1.5 s; the smallest round-trip time of the answered ones.
Result<Clock::Duration> Probe(Clock::Duration timeout, const Config& cfg, Clock& clock = Clock::real());

}  // namespace orvik::wg
