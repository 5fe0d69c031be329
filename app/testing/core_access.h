// The Core's private state for its own tests: what a test sets up or checks directly, and the
// tunnels' reports as their tasks deliver them.
#pragma once

#include "app/core.h"
#include "wg/errors.h"
#include "wg/tunnel.h"

namespace orvik::app {

struct CoreTestAccess {
  static std::mutex& mu(Core& c) { return c.mu_; }
  static Settings& settings(Core& c) { return c.settings_; }
  static std::optional<AppConfig>& cfg(Core& c) { return c.cfg_; }
  static Clock::Mono& cfgAt(Core& c) { return c.cfgAt_; }
  static std::vector<probeResult>& probes(Core& c) { return c.probes_; }
  static connState& conn(Core& c) { return c.conn_; }
  static std::string& lastErr(Core& c) { return c.lastErr_; }
  static std::string& notice(Core& c) { return c.notice_; }
  static std::string& deferredUpdate(Core& c) { return c.deferredUpdate_; }
  static connectionGeneration& gen(Core& c) { return c.gen_; }
  static std::optional<Region>& region(Core& c) { return c.region_; }
  static Clock::Wall& since(Core& c) { return c.since_; }
  static std::shared_ptr<wg::Tunnel>& tun(Core& c) { return c.tun_; }
  static std::shared_ptr<route::Router>& router(Core& c) { return c.router_; }
  static std::shared_ptr<livePinger>& pinger(Core& c) { return c.pinger_; }

  static void relayLost(Core& c, uint64_t g) { c.onRelayLost(g, {}); }
  static void tunnelFailed(Core& c, uint64_t g) { c.onTunnelFailure(g, wg::errs::HandshakeTimedOut, {}); }
};

}  // namespace orvik::app
