#include "route/router.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/text.h"
#include "route/constants.h"

namespace orvik::route {

namespace {

// The name under which system-routed packets are counted as an active program.
constexpr std::string_view kSystemProgram = "system";
constexpr std::string_view kModeSmart = "smart";
constexpr std::string_view kModeFull = "full";

uint32_t addrKey(const Addr4& a) {
  uint32_t k;
  std::memcpy(&k, a.data(), 4);
  return k;
}

// The MSS clamp for a tunnel MTU. A value outside what the option can hold saturates instead of
// wrapping around into a clamp nobody asked for.
uint16_t mssFor(int mtu) {
  if (mtu <= 0) mtu = kDefaultMTU;
  return static_cast<uint16_t>(std::clamp(mtu - kMSSOverhead, 0, 0xFFFF));
}

}  // namespace

Router::Router(const Addr4& tunIP, uint16_t mss, OwnerFunc owner, Clock& clock)
    : owner(std::move(owner)), clk(clock) {
  paths[kPathPrimary] = {tunIP, mss, true};
}

std::shared_ptr<Router> NewRouter(const Addr4& tunIP, int mtu, OwnerFunc owner, Clock& clock) {
  return std::make_shared<Router>(tunIP, mssFor(mtu), std::move(owner), clock);
}

void Router::SetPolicy(const std::map<std::string, std::string>& newModes,
                       const std::vector<std::string>& domains) {
  std::map<std::string, std::string, std::less<>> m;
  for (const auto& [name, mode] : newModes)
    m[toLower(name)] = std::string(mode == kModeSmart ? kModeSmart : kModeFull);
  std::vector<std::string> d;
  for (const auto& raw : domains) {
    std::string_view s = trimSpace(raw);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (!s.empty()) d.push_back(toLower(s));
  }
  std::unique_lock lk(mu);  // released before m and d free the old containers
  modes.swap(m);
  loginDomains.swap(d);
}

void Router::SetSystemWide(bool on, uint16_t port, const Addr4& addr) {
  std::unique_lock lk(mu);
  systemWide = on;
  for (const server& sv : servers) {
    if (sv.port == port && sv.ip == addr) return;
  }
  servers[nextServer] = {addr, port};
  nextServer = (nextServer + 1) % servers.size();
}

OutboundResult Router::Outbound(std::span<uint8_t> b, uint32_t ifIdx, uint32_t subIfIdx) {
  auto [p, ok] = parse4(b);
  if (!ok || localDst(p.dst)) return {false, b};

  bool systemRouted;
  {
    std::shared_lock lk(mu);
    bool toServer = false;
    if (systemWide && p.proto == kProtoUDP) {
      for (const server& sv : servers) toServer = toServer || (sv.port == p.dport && sv.ip == p.dst);
    }
    systemRouted = systemWide && !toServer;
  }

  // The owner lookup never waits for the system; ours is never held across it.
  std::string_view name = kSystemProgram;
  if (!systemRouted) {
    OwnerFlow flow;
    std::copy(p.src.begin(), p.src.end(), flow.local.begin());
    std::copy(p.dst.begin(), p.dst.end(), flow.remote.begin());
    flow.remotePort = p.dport;
    const OwnerAnswer o = owner(p.proto, p.sport, false, flow);
    if (o.pending()) return {false, b, true};
    name = o.name;
  }
  if (name.empty()) {
    DirectPackets.fetch_add(1, std::memory_order_relaxed);
    return {false, b};
  }

  bool tunnel;
  {
    std::shared_lock lk(mu);
    if (systemRouted) {
      tunnel = true;
    } else {
      auto it = modes.find(name);
      if (it == modes.end() || it->second.empty()) {
        tunnel = false;
      } else if (it->second == kModeSmart) {
        tunnel = loginIPs.contains(addrKey(p.dst));
      } else {
        tunnel = true;
      }
    }
  }
  if (!tunnel) {
    DirectPackets.fetch_add(1, std::memory_order_relaxed);
    return {false, b};
  }
  // Before the translation: a packet that goes direct leaves as the program sent it.
  switch (linkState.decide()) {
    case linkHold::verdict::tunnel:
      break;
    case linkHold::verdict::drop:
      HeldPackets.fetch_add(1, std::memory_order_relaxed);
      return {false, b, false, true};
    case linkHold::verdict::direct:
      DirectPackets.fetch_add(1, std::memory_order_relaxed);
      return {false, b};
  }

  const Clock::Mono now = clk.now();
  Addr4 src;
  uint16_t clamp;
  {
    std::unique_lock lk(mu);
    const natKey k{p.proto, p.sport};
    auto it = nat.find(k);
    if (it == nat.end()) {
      uint8_t path = serverPath.get(addrKey(p.dst), primary);
      if (path == kPathDirect) {
        lk.unlock();
        DirectPackets.fetch_add(1, std::memory_order_relaxed);
        return {false, b};
      }
      if (path >= kMaxPaths || !paths[path].set) path = primary;
      it = nat.try_emplace(k).first;
      it->second.path = path;
      it->second.born = now;
    }
    natEntry& e = it->second;
    e.orig = p.src;
    e.meta = Meta{ifIdx, subIfIdx};
    e.last = now;
    e.remote = addrKey(p.dst);
    remotes.count(p.dst, name, now);
    src = paths[e.path].ip;
    clamp = paths[e.path].mss;
  }

  p.setSrc(src);
  p.clampMSS(clamp);
  p.fixChecksums();

  TunPackets.fetch_add(1, std::memory_order_relaxed);
  TunBytes.fetch_add(p.raw.size(), std::memory_order_relaxed);
  activeExe.store(name, now);
  return {true, p.raw};
}

bool Router::OutboundV6(std::span<const uint8_t> b) { return DecideV6(b) == V6Decision::drop; }

V6Decision Router::DecideV6(std::span<const uint8_t> b) {
  // Only the fixed header is read: a packet with extension headers passes.
  if (b.size() < kIPv6MinPorts || b[0] >> 4 != 6) return V6Decision::pass;
  // The local network's own traffic (link-local, unique-local, multicast, loopback) never reaches
  // the Internet: blocking it would only break LAN and "localhost" connections.
  if (localDst6(b.subspan(24, 16))) return V6Decision::pass;
  const uint8_t next = b[6];
  if (next != kProtoTCP && next != kProtoUDP) return V6Decision::pass;
  const uint16_t sport = loadBE16(&b[kIPv6Header]);

  {
    std::shared_lock lk(mu);
    if (systemWide) return V6Decision::drop;
  }
  OwnerFlow flow;
  std::copy_n(&b[8], 16, flow.local.begin());
  std::copy_n(&b[24], 16, flow.remote.begin());
  flow.remotePort = loadBE16(&b[kIPv6Header + 2]);
  const OwnerAnswer o = owner(next, sport, true, flow);
  if (o.pending()) return V6Decision::pending;
  if (o.name.empty()) return V6Decision::pass;
  std::shared_lock lk(mu);
  auto it = modes.find(o.name);
  return it != modes.end() && !it->second.empty() ? V6Decision::drop : V6Decision::pass;
}

InboundResult Router::Inbound(std::span<uint8_t> b, uint8_t path) {
  auto [p, ok] = parse4(b);
  if (!ok) return {};

  Addr4 orig;
  Meta meta;
  uint16_t clamp;
  {
    const Clock::Mono now = clk.now();
    std::unique_lock lk(mu);
    if (path >= kMaxPaths || !paths[path].set || p.dst != paths[path].ip) return {};
    clamp = paths[path].mss;
    auto it = nat.find(natKey{p.proto, p.dport});
    if (it == nat.end() || it->second.path != path) return {};
    it->second.last = now;
    orig = it->second.orig;
    meta = it->second.meta;
  }

  p.setDst(orig);
  p.clampMSS(clamp);  // a SYN+ACK from the far side is clamped too
  p.fixChecksums();
  return {meta.IfIdx, meta.SubIfIdx, p.raw, true};
}

void Router::Cleanup() {
  const Clock::Mono t = clk.now();
  std::unique_lock lk(mu);
  std::erase_if(nat, [&](const auto& kv) { return t - kv.second.last > kNatIdle; });
  loginIPs.expire(t);
}

void Router::SetPath(uint8_t path, const Addr4& ip, int mtu) {
  if (path >= kMaxPaths) return;
  std::unique_lock lk(mu);
  paths[path] = {ip, mssFor(mtu), true};
}

bool Router::SetServerPath(const Addr4& server, uint8_t path) {
  const Clock::Mono now = clk.now();
  const uint32_t key = addrKey(server);
  std::unique_lock lk(mu);
  if (path != kPathDirect && (path >= kMaxPaths || !paths[path].set)) return false;
  if (!serverPath.set(key, path)) return false;
  if (path == kPathDirect) return true;  // running flows keep their session
  for (auto& [k, e] : nat) {
    if (e.remote != key || e.path == path || e.moved || now - e.born > kSettleWindow) continue;
    e.path = path;
    e.moved = true;
  }
  return true;
}

uint8_t Router::ServerPath(const Addr4& server) const {
  std::shared_lock lk(mu);
  return serverPath.get(addrKey(server), primary);
}

void Router::SetPrimary(uint8_t path) {
  std::unique_lock lk(mu);
  if (path < kMaxPaths && paths[path].set) primary = path;
}

void Router::MovePath(uint8_t from, uint8_t to) {
  if (to >= kMaxPaths) return;
  std::unique_lock lk(mu);
  if (!paths[to].set) return;
  serverPath.move(from, to);
  for (auto& [k, e] : nat) {
    if (e.path == from) e.path = to;
  }
}

uint8_t Router::PathOf(std::span<const uint8_t> b) const {
  if (b.size() < 20) return kPathPrimary;
  const size_t ihl = size_t(b[0] & 0x0F) * 4;
  const uint8_t proto = b[9];
  if ((proto != kProtoTCP && proto != kProtoUDP) || b.size() < ihl + 4) return kPathPrimary;
  const uint16_t sport = loadBE16(&b[ihl]);
  std::shared_lock lk(mu);
  auto it = nat.find(natKey{proto, sport});
  return it == nat.end() ? primary : it->second.path;
}

void Router::CarryFlows(const Router& from) {
  std::shared_lock theirs(from.mu);
  std::unique_lock ours(mu);
  nat = from.nat;
  loginIPs = from.loginIPs;  // with its expiry order, so carried addresses renew and expire
}

void Router::LearnDNS(std::span<const uint8_t> msg) {
  std::lock_guard scratch(dnsMu);
  if (!parseDNSAnswer(msg, dnsScratch) || dnsScratch.addrs.empty()) return;

  std::unique_lock lk(mu);
  const bool wanted = std::any_of(loginDomains.begin(), loginDomains.end(),
                                  [&](const std::string& d) { return domainMatch(dnsScratch.name, d); });
  if (!wanted) return;
  // The records' TTLs are not used.
  const Clock::Mono expiry = clk.now() + kLoginLifetime;
  for (const Addr4& a : dnsScratch.addrs) loginIPs.learn(addrKey(a), expiry);
}

size_t Router::TranslationCount() const {
  std::shared_lock lk(mu);
  return nat.size();
}

size_t Router::LoginIPCount() const {
  std::shared_lock lk(mu);
  return loginIPs.size();
}

std::vector<std::string> Router::ActivePrograms() const {
  std::vector<std::string> names = activeExe.recent(clk.now(), kActiveWindow);
  // A game switched off leaves the list at once, not a minute after its last packet.
  std::shared_lock lk(mu);
  std::erase_if(names, [&](const std::string& n) {
    if (n == kSystemProgram) return !systemWide;
    auto it = modes.find(n);
    return it == modes.end() || it->second.empty();
  });
  return names;
}

std::vector<busyRemote> Router::BusyRemotes(size_t n) const {
  const Clock::Mono now = clk.now();
  std::shared_lock lk(mu);
  return remotes.busiest(now, kActiveWindow, n);
}

}  // namespace orvik::route
