// The connection core: the one object that connects, disconnects, fails over and reports.
//
// Lock order: Core::mu comes before the tunnel's mutex, the router's lock and the pinger's mutex;
// none of those is held while Core::mu is taken. mu is never held across a panel request, a
// probe run, or the start or stop of a tunnel or engine, so State() answers during a connect.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/connection_generation.h"
#include "app/pinger.h"
#include "app/probe_all.h"
#include "app/records.h"
#include "app/route_compare.h"
#include "app/settings.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/tasks.h"
#include "route/router.h"

namespace orvik::route {
class Engine;
class Router;
}  // namespace orvik::route
namespace orvik::wg {
class Tunnel;
}

namespace orvik::app {

// User messages of a connect, in the order of its checks.
extern const char* const kErrNotAllowed;  // "%s": the panel's reason
extern const char* const kErrTooOld;
extern const char* const kErrNoGame;
extern const char* const kErrNoServer;
extern const char* const kErrNoAnswer;
// Messages of a failover.
extern const char* const kErrLinkLost;
extern const char* const kErrSwitched;
// What a connect attempt returns when a Disconnect or sign-out ended it before it finished.
extern const Error ConnectCancelled;  // "connect cancelled"

// The routing policy of a configuration and the user's game switches.
struct Policy {
  std::map<std::string, std::string> modes;  // program file name → "full" or "smart"
  std::vector<std::string> loginDomains;     // with repeats, in game order
  bool smart = false;
};

class Core {
 public:
  Core(Settings settings, std::string exeDir, Clock& clock = Clock::real());
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Result<> Connect();
  void Disconnect();
  Result<> refreshConfig();
  Policy policy(const AppConfig& cfg);
  // Stores the player's switch for game `id` and hands the new policy to the running router.
  void SetGame(const std::string& id, bool on);
  // The state report; the caller encodes it and may add keys first.
  nlohmann::json State();

  Clock& clock() { return clock_; }

  std::mutex mu;  // guards every field below and the settings record
  Settings set;
  std::optional<AppConfig> cfg;
  Clock::Mono cfgAt{};
  std::vector<probeResult> probes;  // the last probe run, best first
  std::shared_ptr<wg::Tunnel> tun;
  std::shared_ptr<route::Engine> eng;
  std::shared_ptr<route::Router> router;
  std::optional<Region> region;  // the server the connection uses
  Clock::Wall since{};
  std::string state = "idle";  // "idle", "connecting" or "connected"
  std::string lastErr;
  const std::string exeDir;  // holds the WinDivert files; fixed after construction
  std::string updating;      // the version an update is installing now
  std::shared_ptr<livePinger> pinger;
  std::shared_ptr<routeCompare> routes;  // the game servers' direct and tunnelled round trips
  std::string pending;  // a newer version waiting for the disconnect
  // The failover in progress: "" when none runs, "switching" while it probes the relays and
  // connects, "retrying" while it waits after a round in which no relay answered.
  std::string failover;
  bool relayLost = false;  // the live tunnel's relay stopped answering; a new tunnel clears it
  connectionGeneration gen;  // the current attempt or tunnel

  // Makes each connection's owner lookup; empty means the system's tables (route::NewOwner).
  // Set before the first Connect and not changed afterwards (tests script one).
  std::function<route::OwnerFunc(Clock&)> newOwner;
  // Called between computing a policy and handing it to a router; tests hold a game switch or a
  // failover there to let another one run. Set before use, like newOwner.
  std::function<void()> policyComputed;

 private:
  friend struct CoreTestAccess;
  struct engineCell;
  // A started tunnel and the cell through which its packets reach the engine.
  struct linkParts {
    std::shared_ptr<wg::Tunnel> tun;
    std::shared_ptr<engineCell> cell;
  };
  // What the live connection was built with; guarded by mu.
  struct linkShape {
    route::Addr4 tunIP{};
    int mtu = 0;
    bool smart = false;  // a smart-mode game: the engine captures DNS answers
  };

  Result<> connect(uint64_t g);
  // A tunnel whose reports carry generation g, not started yet.
  Result<linkParts> newTunnel(const wg::Config& tc, uint64_t g);
  // The engine of `link`'s tunnel and its route comparison, put into its cell and started.
  struct linkEngine {
    std::shared_ptr<route::Engine> eng;
    std::shared_ptr<routeCompare> routes;
  };
  Result<linkEngine> startEngine(const linkParts& link, std::shared_ptr<route::Router> rt, bool smart,
                                 const route::Addr4& tunIP);
  // Stops the live connection as Disconnect does and leaves `why` (unless empty) as the last
  // message; with onlyIf, only while generation onlyIf is current. False when it did nothing.
  bool disconnect(const std::string& why, uint64_t onlyIf);
  void onTunnelFailure(uint64_t g, const Error& err, std::stop_token st);
  // failover.cpp: the relay of tunnel g stopped answering.
  void onRelayLost(uint64_t g, std::stop_token st);
  void runFailover(uint64_t g, std::stop_token st);
  Result<> switchTo(uint64_t g, const probeResult& best, const AppConfig& c);
  bool stale(uint64_t g);

  linkShape shape_;

  // Held from a policy's computation until the router it was made for has it and is the live
  // one (a game switch; a failover that makes a new router), so that an older policy never
  // lands last. Taken before mu.
  std::mutex policyMu_;

  // The tunnels' error callbacks reach the Core through this, since a tunnel reports on detached
  // tasks that may outlive it; the destructor closes it first.
  struct reportGate {
    std::mutex mu;  // guards core
    Core* core = nullptr;
  };

  Clock& clock_;
  std::shared_ptr<reportGate> gate_;
  TaskGroup tasks_;  // failover tasks; joined when the Core goes
};

}  // namespace orvik::app
