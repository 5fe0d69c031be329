#include "app/failover.h"

#include <algorithm>

#include "app/core.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "route/engine.h"
#include "route/owner_cache.h"
#include "route/router.h"
#include "wg/config.h"
#include "wg/probe.h"
#include "wg/tunnel.h"

namespace orvik::app {

Clock::Duration failoverBackoff::next() {
  Clock::Duration w = wait_;
  wait_ = std::min<Clock::Duration>(wait_ * 2, kFailoverMaxWait);
  return w;
}

std::vector<Region> failoverCandidates(const AppConfig& cfg, const std::string& leaveOut) {
  std::vector<Region> out;
  for (const Region& r : cfg.Regions) {
    if (!leaveOut.empty() && r.LinkID == leaveOut) continue;
    out.push_back(r);
  }
  return out;
}

std::optional<size_t> preferredAnswer(const std::vector<probeResult>& results, const std::string& chosen) {
  std::optional<size_t> best;
  for (size_t i = 0; i < results.size(); i++) {
    if (!results[i].Err.empty()) continue;
    if (!chosen.empty() && results[i].LinkID == chosen) return i;
    if (!best) best = i;
  }
  return best;
}

std::optional<uint8_t> pickStandby(const std::vector<standbyCandidate>& held) {
  std::optional<uint8_t> best;
  Clock::Duration bestRTT{};
  for (const standbyCandidate& h : held) {
    if (!h.up || !h.live) continue;
    if (!best || h.handshakeRTT < bestRTT) best = h.path, bestRTT = h.handshakeRTT;
  }
  return best;
}

void Core::onRelayLost(uint64_t g, std::stop_token st) {
  bool autoSwitch;
  heldSession old;
  std::shared_ptr<livePinger> oldPinger;
  std::string lostLink, exit;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || !connectedLocked()) return;
    autoSwitch = cfg_ && cfg_->RemoteConfig.flag(kFlagAutoSwitch);
    // A live session held beside takes the connection over at once, the game's flows with it:
    // no probe and no handshake between the loss and the game's next answer.
    std::optional<uint8_t> standby;
    if (autoSwitch && conn_ == connState::connected && router_ && sender_ && region_) {
      std::vector<standbyCandidate> held;
      for (uint8_t p = route::kPathPrimary; p < route::kMaxPaths; p++) {
        if (held_[p].id != 0) held.push_back({p, held_[p].tun->Up(), held_[p].tun->Live(), held_[p].tun->Stats().HandshakeRTT});
      }
      standby = pickStandby(held);
    }
    if (standby) {
      lostLink = region_->LinkID;
      old = promoteLocked(*standby, oldPinger);
      exit = region_->Exit;
    } else {
      if (conn_ == connState::connected) conn_ = connState::lost;
      if (router_) router_->SetLinkDown(true);  // the kill switch holds or lets go from now on
    }
  }
  if (old.tun) {
    oldPinger.reset();  // joins its sampling task, which may sit in one echo
    log::logf("failover: the connected relay is lost; %s, held beside it, carries the connection now", exit);
    std::vector<heldSession> gone;
    gone.push_back(std::move(old));
    stopSessions(gone);
    reopenSessions(lostLink);
    return;
  }
  // Without "auto_switch" the tunnel keeps trying its relay and the report shows the link down,
  // until the relay answers again or the tunnel gives up.
  if (autoSwitch) {
    runFailover(g, st);
  } else {
    tasks_.go([this, g](std::stop_token t) { waitForRelay(g, t); });
  }
}

// Rounds until the connection stands on a relay that answers: the first round probes the other
// relays; when none answers, it waits (doubling, up to kFailoverMaxWait) and tries every relay
// again, the lost one too. The connection stays connected throughout, with the engine and the
// router's flows, so a game that keeps sending is carried again as soon as a relay answers.
void Core::runFailover(uint64_t g, std::stop_token taskStop) {
  std::optional<Region> lost;
  std::stop_token cancelled;
  std::vector<heldSession> sessions;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || (conn_ != connState::connected && conn_ != connState::lost)) return;
    conn_ = connState::switching;
    lastErr_ = kErrLinkLost;
    lost = region_;
    cancelled = gen_.stopToken();
    // The held sessions close: the relay the connection moves to may be one of them, and one key
    // holds one session per relay.
    sessions = takeSessionsLocked();
  }
  stopSessions(sessions);
  log::logf("failover: %s stopped answering", lost ? lost->Exit : std::string("the relay"));
  std::stop_source stop;
  std::stop_callback onTask(taskStop, [&stop] { stop.request_stop(); });
  std::stop_callback onCancel(cancelled, [&stop] { stop.request_stop(); });

  failoverBackoff backoff;
  std::string leaveOut = lost ? lost->LinkID : "";
  for (;;) {
    AppConfig c;
    bool haveCfg;
    Clock::Mono at;
    std::string chosen;
    {
      std::lock_guard lk(mu_);
      if (!gen_.current(g)) return;
      if (tun_ && tun_->Up() && tun_->Live()) {
        // The lost relay answers again: the connection stays where it is.
        conn_ = connState::connected;
        if (router_) router_->SetLinkDown(false);
        lastErr_.clear();
        log::line("failover: the relay answers again");
        return;
      }
      haveCfg = cfg_.has_value();
      if (haveCfg) c = *cfg_;
      at = cfgAt_;
      chosen = settings_.Region;
    }
    bool asked = false;
    if (!haveCfg || clock_.now() - at >= kFailoverConfigAge) {
      asked = true;
      // A panel that cannot be reached leaves the configuration on hand, which serves.
      if (refreshConfig()) {
        std::lock_guard lk(mu_);
        if (cfg_) {
          c = *cfg_;
          haveCfg = true;
        }
      }
    }
    std::vector<probeResult> results;
    if (haveCfg) {
      std::vector<Region> candidates = failoverCandidates(c, leaveOut);
      if (!candidates.empty()) {
        results = probeAll(candidates, [](Clock::Duration, const wg::Config& tc) {
          return wg::Probe(kFailoverProbeTimeout, tc);
        });
      }
    }
    {
      std::lock_guard lk(mu_);
      if (!gen_.current(g)) return;
      if (!results.empty()) {
        probes_ = results;
        if (!leaveOut.empty() && lost) {
          probeResult silent;
          static_cast<Region&>(silent) = *lost;
          silent.Err = kNoAnswer;
          probes_.push_back(silent);
        }
      }
    }
    if (const std::optional<size_t> pick = preferredAnswer(results, chosen)) {
      auto r = switchTo(g, results[*pick], c, kNoticeSwitched);
      if (r) {
        openSessions(*r, results, c);
        if (!asked) (void)refreshConfig();
        return;
      }
      log::logf("failover: %v", r.error());
    }
    Clock::Duration wait = backoff.next();
    {
      std::lock_guard lk(mu_);
      if (!gen_.current(g)) return;
      conn_ = connState::retrying;
    }
    log::logf("failover: no relay answered; trying again in %v", durationString(wait));
    if (!clock_.sleepFor(wait, stop.get_token())) return;
    {
      std::lock_guard lk(mu_);
      if (!gen_.current(g)) return;
      conn_ = connState::switching;
    }
    leaveOut.clear();  // the lost relay may be back
  }
}

Result<uint64_t> Core::switchTo(uint64_t g, const probeResult& best, const AppConfig& c, const char* notice) {
  uint64_t next;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || !eng_) return fail(ConnectCancelled);
    next = gen_.issue();
  }
  if (auto r = installLink(g, next, best, c, notice); !r) return fail(r.error());
  return next;
}

bool sameRelay(std::string_view configA, std::string_view configB) {
  auto a = wg::ParseConfig(configA);
  auto b = wg::ParseConfig(configB);
  return a && b && a->PeerPublic == b->PeerPublic && a->PrivateKey == b->PrivateKey;
}

}  // namespace orvik::app
