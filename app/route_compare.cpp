#include "app/route_compare.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/format.h"
#include "base/stop_wake.h"
#include "route/echo4.h"
#include "sys/icmp.h"

namespace orvik::app {

namespace {

constexpr uint32_t kReplyBuffer = 128;
constexpr char kEchoData[] = "orviklane-route";
constexpr uint16_t kEchoDataSize = sizeof(kEchoData) - 1;
// ICMP_ECHO_REPLY: Address (4 bytes), Status (uint32), RoundTripTime (uint32).
constexpr size_t kStatusAt = 4;
constexpr size_t kRTTAt = 8;


double tenths(double v) { return std::round(v * 10) / 10; }

std::string dotted(const route::Addr4& a) { return format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

}  // namespace

void echoHistory::add(double rtt) {
  rtt_[next_] = rtt;
  next_ = (next_ + 1) % kKept;
  len_ = std::min(len_ + 1, kKept);
}

std::optional<double> echoHistory::average() const { return average(kKept); }

std::optional<double> echoHistory::average(size_t last) const {
  const size_t len = std::min(len_, last);
  if (len == 0) return std::nullopt;
  const size_t newest = std::min(kSilent, len);
  bool heard = false;
  for (size_t i = 1; i <= newest; i++) heard |= rtt_[(next_ + kKept - i) % kKept] >= 0;
  if (!heard) return std::nullopt;
  double sum = 0;
  int n = 0;
  for (size_t i = 1; i <= len; i++) {
    const double r = rtt_[(next_ + kKept - i) % kKept];
    if (r >= 0) sum += r, n++;
  }
  return sum / n;
}

double echoHistory::loss() const { return loss(kKept); }

double echoHistory::loss(size_t last) const {
  const size_t len = std::min(len_, last);
  if (len == 0) return 0;
  size_t lost = 0;
  for (size_t i = 1; i <= len; i++) lost += rtt_[(next_ + kKept - i) % kKept] < 0;
  return double(lost) / double(len) * 100;
}

std::optional<double> echoHistory::jitter() const {
  if (!average()) return std::nullopt;
  double sum = 0, prev = -1;
  int pairs = 0;
  for (size_t i = len_; i >= 1; i--) {  // oldest first
    const double r = rtt_[(next_ + kKept - i) % kKept];
    if (r < 0) continue;
    if (prev >= 0) sum += std::abs(r - prev), pairs++;
    prev = r;
  }
  if (pairs == 0) return std::nullopt;
  return sum / pairs;
}

nlohmann::json routesJson(const std::vector<routeEntry>& entries) {
  if (entries.empty()) return nullptr;
  auto out = nlohmann::json::array();
  auto ms = [](const echoHistory& h) -> nlohmann::json {
    auto a = h.average();
    return a ? nlohmann::json(tenths(*a)) : nlohmann::json(nullptr);
  };
  // Whole milliseconds: a jitter's tenths say nothing a player can use.
  auto jitter = [](const echoHistory& h) -> nlohmann::json {
    auto j = h.jitter();
    return j ? nlohmann::json(std::lround(*j)) : nlohmann::json(nullptr);
  };
  for (const routeEntry& e : entries) {
    out.push_back({{"ip", dotted(e.ip)},
                   {"program", e.program},
                   {"direct_ms", ms(e.direct)},
                   {"tunnel_ms", ms(e.tunnel)},
                   {"direct_loss", tenths(e.direct.loss())},
                   {"tunnel_loss", tenths(e.tunnel.loss())},
                   {"direct_jitter_ms", jitter(e.direct)},
                   {"tunnel_jitter_ms", jitter(e.tunnel)}});
  }
  return out;
}

routeCompare::routeCompare(ServersFunc servers, route::Sender& tunnel, route::Addr4 tunIP, Clock& clock,
                           echoSource& echo)
    : servers_(std::move(servers)), tunnel_(tunnel), tunIP_(tunIP), clk_(clock), echo_(echo) {}

routeCompare::~routeCompare() { Stop(); }

void routeCompare::Start() {
  std::lock_guard lk(taskMu_);
  ticker_ = clk_.ticker(kPeriod);
  task_ = std::thread([this, st = stop_.get_token(), t = ticker_.get()] { loop(st, *t); });
}

void routeCompare::Stop() {
  requestStop(stop_);  // wakes the ticker's wait at once on every platform
  std::lock_guard lk(taskMu_);
  if (task_.joinable()) task_.join();
}

void routeCompare::loop(std::stop_token st, Ticker& ticker) {
  while (ticker.wait(st)) round();
}

bool routeCompare::TakeReply(std::span<const uint8_t> pkt) {
  // The cheap test first: almost everything from the tunnel is TCP or UDP.
  if (pkt.size() < 20 || pkt[9] != route::kProtoICMP) return false;
  auto r = route::parseEchoReply4(pkt, tunIP_, kEchoId);
  if (!r) return false;
  const Clock::Mono now = clk_.now();
  std::lock_guard lk(mu_);
  for (pendingEcho& p : pending_) {
    if (!p.open || p.seq != r->seq || p.ip != r->from) continue;
    p.open = false;
    const double ms = std::chrono::duration<double, std::milli>(now - p.sent).count();
    for (routeEntry& e : entries_) {
      if (e.ip == p.ip) e.tunnel.add(ms > kTimeoutMs ? -1 : ms);
    }
  }
  return true;  // ours even when late or repeated: it is never routed
}

void routeCompare::round() {
  std::vector<route::busyRemote> busy = servers_();
  if (busy.size() > pending_.size()) busy.resize(pending_.size());

  std::array<std::array<uint8_t, route::kEcho4Size>, 3> requests{};
  size_t nRequests = 0;
  {
    std::lock_guard lk(mu_);
    // A tunnel echo of the last round still open was never answered.
    for (pendingEcho& p : pending_) {
      if (!p.open) continue;
      p.open = false;
      for (routeEntry& e : entries_) {
        if (e.ip == p.ip) e.tunnel.add(-1);
      }
    }
    // The last round is complete now: its newest tries go into the tally.
    for (const routeEntry& e : entries_) {
      if (e.tunnel.tries() == 0 || e.direct.tries() == 0) continue;
      const std::optional<double> t = e.tunnel.average(1), d = e.direct.average(1);
      tally_.tunnelTries++, tally_.directTries++;
      tally_.tunnelLost += !t, tally_.directLost += !d;
      if (t && d) tally_.savedSumMs += *d - *t, tally_.savedRounds++;
    }
    // The servers listed now, with the history of those listed before.
    std::vector<routeEntry> next;
    for (const route::busyRemote& b : busy) {
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const routeEntry& e) { return e.ip == b.ip; });
      routeEntry e = it != entries_.end() ? std::move(*it) : routeEntry{b.ip, {}, {}, {}};
      e.program = b.program;
      next.push_back(std::move(e));
    }
    entries_ = std::move(next);
    const Clock::Mono now = clk_.now();
    for (const routeEntry& e : entries_) {
      pending_[nRequests] = {true, ++seq_, e.ip, now};
      route::buildEcho4(requests[nRequests], tunIP_, e.ip, kEchoId, seq_);
      nRequests++;
    }
  }
  for (size_t i = 0; i < nRequests; i++) tunnel_.Send(requests[i]);
  if (nRequests == 0) return;

  // The direct echoes, one server after the other; each waits at most its timeout.
  const uintptr_t h = echo_.create();
  if (h == 0 || h == sys::kIcmpInvalidHandle) return;
  std::array<uint8_t, kReplyBuffer> reply{};
  for (size_t i = 0; i < nRequests && !stop_.stop_requested(); i++) {
    route::Addr4 dst;
    {
      std::lock_guard lk(mu_);
      dst = pending_[i].ip;
    }
    const uint32_t n = echo_.sendEcho(h, dst.data(), kEchoData, kEchoDataSize, reply.data(), kReplyBuffer, kTimeoutMs);
    double rtt = -1;
    if (n != 0 && loadLE32(reply.data() + kStatusAt) == 0) rtt = double(loadLE32(reply.data() + kRTTAt));
    std::lock_guard lk(mu_);
    for (routeEntry& e : entries_) {
      if (e.ip == dst) e.direct.add(rtt);
    }
  }
  echo_.close(h);
}

nlohmann::json routeCompare::Report() {
  std::lock_guard lk(mu_);
  return routesJson(entries_);
}

sessionTally routeCompare::Tally() {
  std::lock_guard lk(mu_);
  return tally_;
}

std::vector<routeCompare::figures> routeCompare::Figures(size_t n) {
  std::lock_guard lk(mu_);
  std::vector<figures> out;
  for (const routeEntry& e : entries_)
    out.push_back({e.ip, e.tunnel.average(n), e.direct.average(n), e.tunnel.loss(n), e.direct.loss(n)});
  return out;
}

}  // namespace orvik::app
