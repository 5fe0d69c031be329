// Route comparison: for each of the game's busiest servers, the round trip on the direct path
// and through the tunnel, measured side by side every 5 s, so the player sees what the tunnel
// buys. The direct echo uses the system's ICMP (the capture takes only TCP and UDP, so it stays
// direct); the tunnel echo is an IPv4 echo request of our own from the tunnel address, sent
// through the tunnel, whose reply is taken out of the tunnel's receive path before routing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/pinger.h"
#include "app/session_history.h"
#include "base/clock.h"
#include "route/packet.h"
#include "route/remote_tally.h"
#include "route/sender.h"

namespace orvik::app {

// The last results of one path: a round trip in ms, or -1 for no answer; oldest first.
class echoHistory {
 public:
  static constexpr size_t kKept = 12;
  static constexpr size_t kSilent = 3;  // this many unanswered tries in a row: no figure

  void add(double rtt);
  // Mean of the answered tries kept, unless the newest kSilent tries (or all, if fewer) failed.
  std::optional<double> average() const;
  // Percentage of the kept tries that were not answered; 0 before the first try.
  double loss() const;
  // The same two over the newest `n` tries only.
  std::optional<double> average(size_t n) const;
  double loss(size_t n) const;
  // Mean change between answered neighbours (a lost try between them keeps the chain, as the
  // link quality's jitter does); none without two answers, or while average() has none.
  std::optional<double> jitter() const;
  size_t tries() const { return len_; }

 private:
  std::array<double, kKept> rtt_{};
  size_t len_ = 0;   // results held, up to kKept
  size_t next_ = 0;  // where the next result goes
};

struct routeEntry {
  route::Addr4 ip{};
  std::string program;
  echoHistory direct;
  echoHistory tunnel;
};

// The state report's "routes" array; null when nothing is known.
nlohmann::json routesJson(const std::vector<routeEntry>& entries);

class routeCompare {
 public:
  using ServersFunc = std::function<std::vector<route::busyRemote>()>;

  // `tunnel` must outlive Stop().
  routeCompare(ServersFunc servers, route::Sender& tunnel, route::Addr4 tunIP, Clock& clock, echoSource& echo);
  routeCompare(const routeCompare&) = delete;
  routeCompare& operator=(const routeCompare&) = delete;
  ~routeCompare();  // stops

  // Starts the task; the first round runs one period after.
  void Start();
  // Ends the task and waits for it (at most one direct echo's timeout); nothing is sent after.
  // Safe more than once; not from the task itself.
  void Stop();
  // For the tunnel's receive path, before the router: true when `pkt` was one of our echo
  // replies, which then goes no further. Allocates nothing.
  bool TakeReply(std::span<const uint8_t> pkt);
  // The state report's "routes" value: an array, or null when nothing is known yet.
  nlohmann::json Report();
  // Per server listed now, the tunnel's and the direct path's figures over the newest `n` tries.
  struct figures {
    route::Addr4 ip{};
    std::optional<double> tunnel, direct;
    double tunnelLoss = 0, directLoss = 0;
  };
  std::vector<figures> Figures(size_t n);
  // The rounds so far, for the connection's summary.
  sessionTally Tally();

  static constexpr uint16_t kEchoId = 0x4F4C;  // "OL"
  static constexpr auto kPeriod = std::chrono::seconds(5);
  static constexpr uint32_t kTimeoutMs = 1000;

 private:
  void loop(std::stop_token st, Ticker& ticker);
  void round();

  struct pendingEcho {
    bool open = false;
    uint16_t seq = 0;
    route::Addr4 ip{};
    Clock::Mono sent{};
  };

  // Fixed after construction.
  const ServersFunc servers_;
  route::Sender& tunnel_;
  const route::Addr4 tunIP_;
  Clock& clk_;
  echoSource& echo_;

  std::mutex mu_;  // guards entries_, pending_, seq_, tally_
  std::vector<routeEntry> entries_;
  sessionTally tally_;
  std::array<pendingEcho, 3> pending_{};  // one tunnel echo per listed server and round
  uint16_t seq_ = 0;

  std::stop_source stop_;
  std::mutex taskMu_;  // guards task_ and ticker_, so that overlapping Stops join it once
  std::unique_ptr<Ticker> ticker_;  // made by Start, so the first round is due a period after it
  std::thread task_;
};

}  // namespace orvik::app
