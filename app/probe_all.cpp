#include "app/probe_all.h"

#include <algorithm>
#include <thread>

#include "wg/probe.h"

namespace orvik::app {

std::vector<probeResult> probeAll(const std::vector<Region>& regions) {
  return probeAll(regions, [](Clock::Duration timeout, const wg::Config& cfg) { return wg::Probe(timeout, cfg); });
}

std::vector<probeResult> probeAll(const std::vector<Region>& regions, const Prober& probe) {
  std::vector<probeResult> results(regions.size());
  for (size_t i = 0; i < regions.size(); i++) static_cast<Region&>(results[i]) = regions[i];
  {
    // Each task writes only its own element; the list is read after all of them are joined.
    std::vector<std::jthread> tasks;
    for (auto& r : results) {
      if (!r.Online) {
        r.Err = kRegionOff;
        continue;
      }
      tasks.emplace_back([&r, &probe] {
        auto cfg = wg::ParseConfig(r.Config);
        if (!cfg) {
          r.Err = cfg.error().text();
          return;
        }
        auto rtt = probe(kProbeTimeout, *cfg);
        if (!rtt)
          r.Err = kNoAnswer;  // the probe's own reason is not kept
        else
          r.RTT = *rtt;
      });
    }
  }
  std::stable_sort(results.begin(), results.end(), [](const probeResult& a, const probeResult& b) {
    if (a.Err.empty() != b.Err.empty()) return a.Err.empty();
    return a.Err.empty() && a.RTT < b.RTT;
  });
  return results;
}

}  // namespace orvik::app
