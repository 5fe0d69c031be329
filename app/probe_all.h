// Measuring every candidate server at once and ordering them best first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "wg/config.h"

namespace orvik::app {

// The user's texts of a failed measurement.
inline constexpr const char* kRegionOff = "خاموش";      // the panel reports the server off
inline constexpr const char* kNoAnswer = "جواب نداد";  // the probe did not succeed

// One server's outcome: the server as the panel described it, then the measurement.
struct probeResult : Region {
  Clock::Duration RTT{};  // 0 unless the probe succeeded
  std::string Err;        // empty exactly on success; else a text for the user
};

// Probe timeout per server.
inline constexpr auto kProbeTimeout = std::chrono::seconds(4);

// How one server is measured; the real one is wg::Probe.
using Prober = std::function<Result<Clock::Duration>(Clock::Duration timeout, const wg::Config& cfg)>;

// Probes every online region at once (one task each, no limit), then sorts stably: successes
// first by RTT, failures after them in input order. Returns when every probe has finished.
std::vector<probeResult> probeAll(const std::vector<Region>& regions);
std::vector<probeResult> probeAll(const std::vector<Region>& regions, const Prober& probe);

}  // namespace orvik::app
