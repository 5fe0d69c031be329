// The kill switch's side in the Core: the "hold_when_down" setting, and the link's state that
// the router reads (route/link_hold.h). The link is down from a relay's loss until a tunnel
// answers again: the same relay's, or the one a failover put in place.
#include "app/core.h"
#include "base/log.h"
#include "route/router.h"
#include "wg/tunnel.h"

namespace orvik::app {

namespace {
// How often a connection without a failover looks whether its lost relay answers again.
constexpr auto kRelayWatchPeriod = std::chrono::seconds(1);
}  // namespace

void Core::SetHoldWhenDown(bool on) {
  std::lock_guard lk(mu_);
  settings_.HoldWhenDown = on;
  save(settings_);
  if (router_) router_->SetHoldWhenDown(on);
}

std::function<bool()> Core::tunnelLive(const std::shared_ptr<wg::Tunnel>& t) {
  return [w = std::weak_ptr<wg::Tunnel>(t)] {
    auto tun = w.lock();
    return tun && tun->Live();
  };
}

void Core::waitForRelay(uint64_t g, std::stop_token st) {
  for (;;) {
    if (!clock_.sleepFor(kRelayWatchPeriod, st)) return;
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || conn_ != connState::lost || !tun_ || !router_) return;
    if (!tun_->Live()) continue;
    conn_ = connState::connected;
    router_->SetLinkDown(false);
    log::line("the relay answers again");
    return;
  }
}

}  // namespace orvik::app
