#include "app/pinger.h"

#include <array>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/stop_wake.h"
#include "sys/icmp.h"

namespace orvik::app {

namespace {

constexpr size_t kHeld = 180;
constexpr size_t kWindow = 60;
constexpr size_t kMeasuring = 10;  // fewer samples than this are not graded yet
constexpr auto kPeriod = 1s;
constexpr uint32_t kEchoTimeoutMs = 1000;
constexpr uint32_t kReplyBuffer = 128;
constexpr char kEchoData[] = "orviklane-quality";
constexpr uint16_t kEchoDataSize = sizeof(kEchoData) - 1;  // 17 bytes, no NUL

// ICMP_ECHO_REPLY: Address (4 bytes), Status (uint32), RoundTripTime (uint32).
constexpr size_t kStatusAt = 4;
constexpr size_t kRTTAt = 8;

class systemSource final : public echoSource {
 public:
  uintptr_t create() override { return sys::icmpCreateFile(); }
  uint32_t sendEcho(uintptr_t h, const uint8_t dst[4], const void* data, uint16_t size, void* reply,
                    uint32_t replySize, uint32_t timeoutMs) override {
    return sys::icmpSendEcho(h, dst, data, size, reply, replySize, timeoutMs);
  }
  void close(uintptr_t h) override { sys::icmpCloseHandle(h); }
};


}  // namespace

echoSource& systemEcho() {
  static systemSource s;
  return s;
}

void to_json(nlohmann::json& j, const linkQuality& q) {
  j = nlohmann::json::object();
  if (q.pts.empty()) {
    j["pts"] = nullptr;
  } else {
    auto& pts = j["pts"] = nlohmann::json::array();
    for (const pingSample& s : q.pts) pts.push_back({{"t", s.T}, {"rtt", s.RTT}});
  }
  j["sent"] = q.sent;
  if (q.loss) j["loss"] = *q.loss;
  if (q.avg) j["avg"] = *q.avg;
  if (q.jitter) j["jitter"] = *q.jitter;
  if (q.grade) j["grade"] = *q.grade;
}

linkQuality quality(const std::vector<pingSample>& samples) {
  linkQuality q;
  q.pts = samples;
  const size_t start = samples.size() > kWindow ? samples.size() - kWindow : 0;
  const size_t window = samples.size() - start;
  q.sent = int(window);
  if (window == 0) return q;

  int received = 0, pairs = 0;
  double sum = 0, jitterSum = 0;
  std::optional<double> prev;  // RTT of the previous received sample; losses do not break it
  for (size_t i = start; i < samples.size(); i++) {
    const double rtt = samples[i].RTT;
    if (rtt < 0) continue;
    received++;
    sum += rtt;
    if (prev) {
      jitterSum += std::fabs(rtt - *prev);
      pairs++;
    }
    prev = rtt;
  }
  const double loss = double(window - size_t(received)) / double(window) * 100;
  q.loss = loss;
  if (received > 0) q.avg = sum / received;
  if (pairs > 0) q.jitter = jitterSum / pairs;

  const double jitter = q.jitter.value_or(0);
  if (window < kMeasuring) {
    q.grade = "measuring";
  } else if (received == 0 || loss >= 3 || jitter >= 15) {
    q.grade = "bad";
  } else if (loss >= 1 || jitter >= 5) {
    q.grade = "fair";
  } else {
    q.grade = "good";
  }
  return q;
}

livePinger::livePinger(Clock& clock, echoSource& e) : clk(clock), echo(e) {}

livePinger::~livePinger() {
  Stop();
  if (task.joinable()) task.join();
}

void livePinger::Stop() {
  // requestStop wakes the ticker at once on every platform (a bare request_stop may wait a slice).
  if (!stop.stop_requested()) requestStop(stop);
}

linkQuality livePinger::Snapshot() {
  std::vector<pingSample> copy;
  {
    std::lock_guard lk(mu);
    copy = samples;
  }
  return quality(copy);
}

void livePinger::sample(const std::array<uint8_t, 4>& dst) {
  const uintptr_t h = echo.create();
  if (h == 0 || h == sys::kIcmpInvalidHandle) return;
  struct closer {
    echoSource& e;
    uintptr_t h;
    ~closer() { e.close(h); }
  } closeOnExit{echo, h};

  std::array<uint8_t, kReplyBuffer> reply{};
  const std::stop_token st = stop.get_token();
  while (ticker->wait(st)) {
    double rtt = -1;
    if (!linkLive || linkLive()) {
      const uint32_t n =
          echo.sendEcho(h, dst.data(), kEchoData, kEchoDataSize, reply.data(), kReplyBuffer, kEchoTimeoutMs);
      if (n != 0 && loadLE32(reply.data() + kStatusAt) == 0) rtt = double(loadLE32(reply.data() + kRTTAt));
    }
    const auto now = clk.wallNow();
    const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::lock_guard lk(mu);
    samples.push_back({t, rtt});
    if (samples.size() > kHeld) samples.erase(samples.begin(), samples.end() - kHeld);
  }
}

std::unique_ptr<livePinger> startPinger(std::span<const uint8_t> ip, Clock& clock, echoSource& echo,
                                        std::function<bool()> linkLive) {
  auto p = std::make_unique<livePinger>(clock, echo);
  p->linkLive = std::move(linkLive);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) ip = ip.subspan(12);
  if (ip.size() != 4) return p;
  std::array<uint8_t, 4> dst;
  std::copy(ip.begin(), ip.end(), dst.begin());
  p->ticker = clock.ticker(kPeriod);
  p->task = std::thread([raw = p.get(), dst] { raw->sample(dst); });
  return p;
}

}  // namespace orvik::app
