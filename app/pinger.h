// Live link quality toward the tunnel server: one ICMP echo per second straight to the
// server's address (the capture takes only TCP and UDP, so it travels the direct path), the
// last 180 results kept, the newest 60 graded. The echo alone would grade a relay whose host
// answers ping while its tunnel service is dead "good": a second in which the tunnel is not
// live counts as lost, without an echo, so the figures follow the tunnel's liveness.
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

#include "base/clock.h"

namespace orvik::app {

struct pingSample {
  int64_t T = 0;    // "t": seconds since 1970-01-01 00:00 UTC
  double RTT = -1;  // "rtt": milliseconds, or -1 when no valid reply came
  friend bool operator==(const pingSample&, const pingSample&) = default;
};

// The graded map; a key whose field is empty is absent.
struct linkQuality {
  std::vector<pingSample> pts;  // "pts": every sample held, oldest first; null when none
  int sent = 0;                 // "sent": samples in the window (0 to 60)
  std::optional<double> loss;   // "loss": percentage lost, when the window is not empty
  std::optional<double> avg;    // "avg": mean RTT of the received, when one was received
  std::optional<double> jitter; // "jitter": mean RTT change between received neighbours
  std::optional<std::string> grade;  // "grade": "measuring", "bad", "fair" or "good"
};

void to_json(nlohmann::json& j, const linkQuality& q);

// Grades `samples` (oldest first).
linkQuality quality(const std::vector<pingSample>& samples);

// iphlpapi's IcmpCreateFile / IcmpSendEcho / IcmpCloseHandle (sys/icmp.h); tests script one.
class echoSource {
 public:
  virtual ~echoSource() = default;
  virtual uintptr_t create() = 0;
  virtual uint32_t sendEcho(uintptr_t h, const uint8_t dst[4], const void* data, uint16_t size, void* reply,
                            uint32_t replySize, uint32_t timeoutMs) = 0;
  virtual void close(uintptr_t h) = 0;
};

echoSource& systemEcho();

class livePinger {
 public:
  livePinger(Clock& clock, echoSource& echo);
  livePinger(const livePinger&) = delete;
  livePinger& operator=(const livePinger&) = delete;
  // Stops the sampling task and waits for it (at most one echo's timeout).
  ~livePinger();

  // Ends the sampling; a second call does nothing. Calls must not overlap (the Core makes them
  // under its mutex).
  void Stop();
  linkQuality Snapshot();

 private:
  friend std::unique_ptr<livePinger> startPinger(std::span<const uint8_t> ip, Clock& clock, echoSource& echo,
                                                 std::function<bool()> linkLive);
  void sample(const std::array<uint8_t, 4>& dst);

  // Fixed at construction.
  Clock& clk;
  echoSource& echo;
  std::function<bool()> linkLive;  // empty: always live; called on the sampling task, no lock held

  std::mutex mu;  // guards samples
  std::vector<pingSample> samples;  // oldest first, at most 180

  std::stop_source stop;
  // Made before the task starts, so that the first tick is due one period after the start
  // whenever the task gets to run.
  std::unique_ptr<Ticker> ticker;
  std::thread task;
};

// A pinger toward `ip` (4 bytes, or 16 in the IPv4-mapped form). An address without an IPv4
// form gets no sampling task, and so no samples. While `linkLive` says false, each second is a
// lost sample and no echo is sent.
std::unique_ptr<livePinger> startPinger(std::span<const uint8_t> ip, Clock& clock = Clock::real(),
                                        echoSource& echo = systemEcho(), std::function<bool()> linkLive = {});

}  // namespace orvik::app
