// The connection core: the one object that connects, disconnects, fails over and reports.
//
// Lock order: Core::policyMu_, then Core::mu_, then the tunnel's mutex, the router's lock and the
// pinger's mutex; none of those is held while Core::mu_ is taken. mu_ is never held across a
// panel request, a probe run, or the start or stop of a tunnel or engine, so State() answers
// during a connect. The UI, the start-up and the update loop use the operations below only.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/connection_generation.h"
#include "app/link_sender.h"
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
// The failover's message, and its good news (a notice, not an error).
extern const char* const kErrLinkLost;
extern const char* const kNoticeSwitched;
// What a connect attempt returns when a Disconnect or sign-out ended it before it finished.
extern const Error ConnectCancelled;  // "connect cancelled"
// What a probe run returns while a connect attempt runs.
extern const Error ConnectInProgress;  // "a connect is in progress"

// The routing policy of a configuration and the user's game switches.
struct Policy {
  std::map<std::string, std::string> modes;  // program file name → "full" or "smart"
  std::vector<std::string> loginDomains;     // with repeats, in game order
  bool smart = false;
};

// Where the connection stands. The report's "state" is "idle", "connecting" or, for every
// state from connected on, "connected"; its "link" tells those apart.
enum class connState : uint8_t {
  idle,
  connecting,  // a connect attempt runs
  connected,   // on its relay; the link is up or its first handshake is on its way
  lost,        // the relay stopped answering; without "auto_switch" the tunnel keeps trying it
  switching,   // a failover probes the relays and moves the connection
  retrying,    // a failover waits after a round in which no relay answered
};

// The report's "state" for s.
const char* stateName(connState s);

class Core {
 public:
  Core(Settings settings, std::string exeDir, Clock& clock = Clock::real());
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The connection.
  Result<> Connect();
  void Disconnect();
  // The state report; the caller encodes it and may add keys first.
  nlohmann::json State();

  // The account. The configuration is fetched again; a refused one leaves the stored key.
  Result<> refreshConfig();
  // Signs in with an access key, against `panel` when that is not empty; a key the panel refuses
  // leaves the earlier key and panel as they were.
  Result<> SignIn(const std::string& key, const std::string& panel);
  // Stores a key the panel handed out (the code sign-in), then fetches its configuration.
  Result<> AcceptKey(const std::string& key);
  // The panel address in use, after making `panel` it when that is not empty (not saved).
  std::string UsePanel(const std::string& panel);
  // Disconnects, forgets the key and the configuration.
  void SignOut();

  // The player's choices, saved at once and applied to a running connection.
  void SetGame(const std::string& id, bool on);
  void SetSystemWide(bool on);
  // While connected, a chosen server other than the live one is switched to at once through the
  // failover path, keeping the game's flows (app/live_switch.cpp); when it does not answer, the
  // connection stays where it is.
  void SetRegion(const std::string& linkID);
  void SetAutoConnect(bool on);
  void SetDirectWhenFaster(bool on);
  // The kill switch (app/link_hold.cpp): hold the games' traffic while the link is down, or not.
  void SetHoldWhenDown(bool on);
  // Keeps a probe run's results for the report, best first.
  void SetProbes(std::vector<probeResult> results);
  // Measures the servers (app/live_switch.cpp): all of them while idle; while connected the
  // others only, beside the live tunnel, which gives its own figure. Fails while connecting.
  Result<> ProbeServers();

  // Copies, for the callers that decide on them.
  Settings settings();
  std::optional<AppConfig> config();
  bool Idle();
  Policy policy(const AppConfig& cfg);

  // The self-update: the version it installs now ("" when none), and a newer version that waits
  // for the disconnect; DeferUpdate keeps it and returns true unless the connection is idle.
  void SetInstalling(const std::string& version);
  bool DeferUpdate(const std::string& version);

  Clock& clock() { return clock_; }
  const std::string& exeDir() const { return exeDir_; }

  // Makes each connection's owner lookup; empty means the system's tables (route::NewOwner).
  // Set before the first Connect and not changed afterwards (tests script one).
  std::function<route::OwnerFunc(Clock&)> newOwner;
  // Called between computing a policy and handing it to a router; tests hold a game switch or a
  // failover there to let another one run. Set before use, like newOwner.
  std::function<void()> policyComputed;

 private:
  friend struct CoreTestAccess;
  // The packets that a tunnel delivers reach the engine only once it runs; before, they drop.
  struct engineCell {
    std::shared_mutex mu;  // guards eng and routes
    std::shared_ptr<route::Engine> eng;
    std::shared_ptr<routeCompare> routes;
    uint8_t path = route::kPathPrimary;  // the router's path of the cell's tunnel; fixed
  };
  // A started tunnel and the cell through which its packets reach the engine.
  struct linkParts {
    std::shared_ptr<wg::Tunnel> tun;
    std::shared_ptr<engineCell> cell;
  };
  // What the live connection was built with; guarded by mu_.
  struct linkShape {
    bool smart = false;  // a smart-mode game: the engine captures DNS answers
  };

  Result<> connect(uint64_t g);
  // A tunnel whose reports carry generation g, not started yet. A held session's (path above 0)
  // report as that session, by its id.
  Result<linkParts> newTunnel(const wg::Config& tc, uint64_t g, uint8_t path = 0, uint64_t sessionID = 0);
  // Puts the relay `best` in place as the live link of attempt g: its tunnel (reporting as
  // generation `tunnelGen`), the router's tunnel address, the engine's way out, the pinger and
  // the route comparison; the engine starts only when none runs (a connect), else it keeps
  // running (a failover). What it replaces is stopped once the new link is live.
  // `notice` is the good news the report then carries ("" for none).
  Result<> installLink(uint64_t g, uint64_t tunnelGen, const probeResult& best, const AppConfig& c,
                       const char* notice = "");
  // Stops the live connection as Disconnect does and leaves `why` (unless empty) as the last
  // message; with onlyIf, only while generation onlyIf is current. False when it did nothing.
  bool disconnect(const std::string& why, uint64_t onlyIf);
  void onTunnelFailure(uint64_t g, const Error& err, std::stop_token st);
  // failover.cpp: the relay of tunnel g stopped answering.
  void onRelayLost(uint64_t g, std::stop_token st);
  void runFailover(uint64_t g, std::stop_token st);
  // link_hold.cpp: without a failover, waits for the lost relay of tunnel g to answer again and
  // then lets the held traffic into the tunnel again.
  void waitForRelay(uint64_t g, std::stop_token st);
  // The ending connection's summary into the settings' history (app/session_record.cpp).
  // Caller holds mu_, before the connection's fields are cleared.
  void recordSessionLocked();
  // link_hold.cpp: whether `t` is live, for the pinger, whose figures follow the tunnel's
  // liveness (a relay whose host still answers ping is no good link while its tunnel is lost).
  static std::function<bool()> tunnelLive(const std::shared_ptr<wg::Tunnel>& t);
  // The generation of the new tunnel once it is the live one; `notice` as with installLink.
  Result<uint64_t> switchTo(uint64_t g, const probeResult& best, const AppConfig& c, const char* notice);
  // live_switch.cpp: moves a running connection to the player's chosen server.
  void switchLive(const std::string& linkID);
  bool stale(uint64_t g);

  // sessions.cpp: the relay sessions held beside the connected one, router paths 1 and up.
  struct heldSession {
    uint64_t id = 0;  // 0: the slot is empty
    Region region;
    std::shared_ptr<wg::Tunnel> tun;
    std::shared_ptr<engineCell> cell;
    std::shared_ptr<routeCompare> routes;
    route::Addr4 tunIP{};  // the address its relay gives
  };
  // Opens sessions to the next best relays that answered a probe (best first) in the free slots,
  // none to `leaveOut` or to a relay already held, and starts, once per connection, the tasks
  // that choose each game server's path and watch the connected relay. With a region picked by
  // hand they are stand-by sessions that carry nothing, and only with "auto_switch".
  void openSessions(uint64_t g, const std::vector<probeResult>& results, const AppConfig& c,
                    const std::string& leaveOut = "");
  // After a held session took the connection over, or the player's switch: the free slots
  // filled again from the last probe, so the next loss also finds a warm session.
  void reopenSessions(const std::string& leaveOut);
  // Empties the slots; the caller stops what it got outside mu_ with stopSessions. Caller holds mu_.
  std::vector<heldSession> takeSessionsLocked();
  static void stopSessions(std::vector<heldSession>& sessions);
  // A held session's relay stopped answering: its servers' flows go to the connected relay.
  void onSessionLost(uint64_t id, uint8_t path);
  // Every 5 s: each busy server's new flows to the path with the lowest round trip to it.
  void choosePaths(std::stop_token st, std::stop_token cancelled);
  // Four times a second: when the connected relay has been silent for 1 s while data waited for
  // an answer, and a held session's relay answers, that session becomes the connected one at
  // once (with "auto_switch"): no probe and no handshake stand between the loss and the game.
  void watchSessions(std::stop_token st, std::stop_token cancelled);
  // Makes held session `path` the live link, its flows and the lost relay's with it. Returns the
  // replaced link's parts (and its pinger) for the caller to stop outside mu_. Caller holds mu_.
  heldSession promoteLocked(uint8_t path, std::shared_ptr<livePinger>& oldPinger);
  // The "routes" entries with each session's figures and the path their flows take. Caller holds mu_.
  nlohmann::json routesWithPaths(nlohmann::json routes);
  // True from connected on. Caller holds mu_.
  bool connectedLocked() const { return conn_ >= connState::connected; }

  const std::string exeDir_;  // holds the WinDivert files
  Clock& clock_;

  // Held from a policy's computation until the router it was made for has it, so that an older
  // policy never lands last. Taken before mu_.
  std::mutex policyMu_;

  std::mutex mu_;  // guards every field below it, the settings record included
  Settings settings_;
  std::optional<AppConfig> cfg_;
  Clock::Mono cfgAt_{};
  std::vector<probeResult> probes_;  // the last probe run, best first
  connState conn_ = connState::idle;
  std::string lastErr_;
  std::string notice_;  // good news for the player; ends with the connection
  sessionTally tally_;  // the connection's route comparisons that were replaced, for its summary
  connectionGeneration gen_;  // the current attempt or tunnel
  std::string installing_;      // the version an update is installing now
  std::string deferredUpdate_;  // a newer version waiting for the disconnect
  // The live link: its relay, tunnel, the engine and router that run for the connection's life,
  // the engine's way into the tunnel, and the measurements through the tunnel.
  std::optional<Region> region_;
  Clock::Wall since_{};
  std::shared_ptr<wg::Tunnel> tun_;
  std::shared_ptr<linkSender> sender_;
  std::shared_ptr<route::Engine> eng_;
  std::shared_ptr<route::Router> router_;
  std::shared_ptr<engineCell> cell_;
  std::shared_ptr<livePinger> pinger_;
  std::shared_ptr<routeCompare> routeComparison_;  // the game servers' direct and tunnelled round trips
  linkShape shape_;
  std::array<heldSession, route::kMaxPaths> held_;  // by router path; the live link's slot stays empty
  uint64_t sessionIDs_ = 0;
  std::stop_token sessionTasks_;  // the connection whose path choice and watch run
  uint8_t primaryPath_ = route::kPathPrimary;  // the router path of the live link
  uint64_t primaryID_ = 0;  // the live link's session id when it was a held session, else 0

  // The tunnels' error callbacks reach the Core through this, since a tunnel reports on detached
  // tasks that may outlive it; the destructor closes it first.
  struct reportGate {
    std::mutex mu;  // guards core
    Core* core = nullptr;
  };
  std::shared_ptr<reportGate> gate_;
  TaskGroup tasks_;  // failover tasks; joined when the Core goes
};

}  // namespace orvik::app
