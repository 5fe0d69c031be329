// The per-packet decision between the tunnel and the direct path, and the address translation
// that brings a tunnelled program's replies back to it.
//
// One Router exists per connection. Outbound runs on several capture tasks at once, OutboundV6,
// LearnDNS, Cleanup and Inbound on tasks of their own, SetPolicy and SetSystemWide whenever the
// user changes something. Lock order: dnsMu before mu. Neither is held while `owner` runs (the
// owner lookup reads its own snapshots and never waits for the system); the counters and
// `activeExe` need neither.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "route/active_map.h"
#include "route/constants.h"
#include "route/dns.h"
#include "route/link_hold.h"
#include "route/login_set.h"
#include "route/owner.h"
#include "route/packet.h"
#include "route/remote_tally.h"
#include "route/server_paths.h"

namespace orvik::route {


// The interface WinDivert reported for a captured outbound packet; replies are injected on it.
struct Meta {
  uint32_t IfIdx = 0;
  uint32_t SubIfIdx = 0;
};

struct natKey {
  uint8_t proto = 0;
  uint16_t port = 0;  // the program's local port, host order
  friend bool operator==(const natKey&, const natKey&) = default;
};

struct natKeyHash {
  size_t operator()(const natKey& k) const noexcept { return (size_t{k.proto} << 16) | k.port; }
};

struct natEntry {
  Addr4 orig{};      // the program's own local source address
  Meta meta;         // interface of the last outbound packet
  Clock::Mono last;  // last outbound or inbound packet through this entry
  uint8_t path = kPathPrimary;  // the session the flow goes out (and its replies come back) through
  bool moved = false;           // moved to a better path once; it keeps this one now
  Clock::Mono born;             // its first packet into the tunnel
  uint32_t remote = 0;          // the remote address of its last packet, as one word
};

// What Outbound decided. `pkt` is the caller's buffer: when `tunnel` is true it holds the
// translated packet cut to its IPv4 total length, otherwise the packet as it was given.
// `pending`: the owner of the packet's port is being looked up and nothing was decided (no
// counter moved); the caller holds the packet and offers it again once the owner lookup's
// listener has been called (SetOwnerListener). A caller that cannot hold leaves it direct.
// `drop`: bound for the tunnel while the link is down and held (linkHold): sent nowhere.
struct OutboundResult {
  bool tunnel = false;
  std::span<uint8_t> pkt;
  bool pending = false;
  bool drop = false;
};

// OutboundV6's decision, or `pending` as with OutboundResult.
enum class V6Decision : uint8_t { pass, drop, pending };

// A reply restored for injection on the interface of its outbound packet. Unless `ok`, the
// packet is to be discarded.
struct InboundResult {
  uint32_t IfIdx = 0;
  uint32_t SubIfIdx = 0;
  std::span<uint8_t> pkt;
  bool ok = false;
};

class Router {
 public:
  // Use NewRouter.
  Router(const Addr4& tunIP, uint16_t mss, OwnerFunc owner, Clock& clock);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Program file name → "full" or "smart", and the login domains of the smart games. Learned
  // login addresses and translations stay.
  void SetPolicy(const std::map<std::string, std::string>& modes, const std::vector<std::string>& loginDomains);
  // Routes the whole system's traffic, except UDP to the tunnel servers' own endpoints: `addr`
  // and `port` join the servers of this connection (the last kMaxServers kept), so that the
  // tunnels of a relay switched to and away from never carry each other's datagrams.
  void SetSystemWide(bool on, uint16_t port, const Addr4& addr);
  static constexpr size_t kMaxServers = 4;
  // The kill switch (route/link_hold.h): while the link is down, tunnel-bound packets are held
  // (dropped) when `hold` is on, else they go direct. On and up at the start.
  void SetHoldWhenDown(bool hold) { linkState.setHold(hold); }
  void SetLinkDown(bool down) { linkState.setDown(down); }
  bool LinkDown() const { return linkState.down(); }

  // Decides one outbound IPv4 packet, translating it in place when it goes to the tunnel.
  OutboundResult Outbound(std::span<uint8_t> pkt, uint32_t ifIdx, uint32_t subIfIdx);
  // True when an outbound IPv6 packet is to be dropped, so that a routed program falls back to
  // IPv4, where the steering works.
  bool OutboundV6(std::span<const uint8_t> pkt);
  // The same, telling a pending owner lookup apart (OutboundV6 passes such a packet).
  V6Decision DecideV6(std::span<const uint8_t> pkt);
  // Called on the owner lookup's task whenever pending owners have had their answers; an empty
  // function removes it, waiting for a running call.
  void SetOwnerListener(std::function<void()> fn) { owner.SetListener(std::move(fn)); }
  // Restores the program's own destination in a packet that came out of the tunnel of session
  // `path`: only for a flow that went out through that session.
  InboundResult Inbound(std::span<uint8_t> pkt, uint8_t path = kPathPrimary);
  // Drops translations idle for more than 1800 s and expired login addresses.
  void Cleanup();
  // The tunnel the routed packets now go through gives this address and MTU (a connection moved
  // to another relay): translations and learned login addresses stay, so the running flows
  // continue; replies still addressed to the old tunnel address are no longer restored.
  void SetTunnel(const Addr4& tunIP, int mtu) { SetPath(kPathPrimary, tunIP, mtu); }
  // Session `path` (below kMaxPaths) gives this tunnel address and MTU.
  void SetPath(uint8_t path, const Addr4& tunIP, int mtu);
  // New flows to `server` take `path` (a session, or kPathDirect); the server's flows younger
  // than kSettleWindow that have not moved before move with them, once. False when the table of
  // servers is full.
  bool SetServerPath(const Addr4& server, uint8_t path);
  // The path new flows to `server` take.
  uint8_t ServerPath(const Addr4& server) const;
  // Session `from` is lost: every flow and server on it goes to `to` at once.
  void MovePath(uint8_t from, uint8_t to);
  // The session that new flows of a server with no path of its own take (the connected relay's).
  void SetPrimary(uint8_t path);
  // The session of the flow of a translated packet (as Outbound left it); the primary for one
  // it does not know. For the sender that hands each packet to its session's tunnel.
  uint8_t PathOf(std::span<const uint8_t> translated) const;
  // A flow moves to a better path only within this time from its first packet.
  static constexpr auto kSettleWindow = std::chrono::seconds(15);
  // Takes over `from`'s translations and learned login addresses, so that the flows running
  // through it continue through this router (a connection moved to a relay that gives another
  // tunnel address). Called before this router is in use; `from`'s lock is taken first.
  void CarryFlows(const Router& from);
  // Learns login server addresses from the UDP payload of one DNS answer.
  void LearnDNS(std::span<const uint8_t> msg);

  // Learned login addresses, expired ones that Cleanup has not removed yet included.
  size_t LoginIPCount() const;
  // Translation entries, idle ones that Cleanup has not removed yet included.
  size_t TranslationCount() const;
  // Programs that sent through the tunnel in the last 60 s and are still routed, in no
  // particular order; empty means none (the state report writes null).
  std::vector<std::string> ActivePrograms() const;
  // The remote addresses that tunnelled the most packets among those active in the last 60 s,
  // at most `n`, busiest first: the game's servers.
  std::vector<busyRemote> BusyRemotes(size_t n = 3) const;

  std::atomic<uint64_t> TunPackets{0};     // packets sent to the tunnel
  std::atomic<uint64_t> TunBytes{0};       // their IPv4 total lengths
  std::atomic<uint64_t> DirectPackets{0};  // left on the direct path by an owner or mode decision
  std::atomic<uint64_t> HeldPackets{0};    // bound for the tunnel while its link was down, dropped

 private:
  // Fixed at construction.
  const OwnerFunc owner;
  Clock& clk;

  linkHold linkState;  // atomics of its own

  // Guards everything below it except dnsScratch.
  mutable std::shared_mutex mu;
  struct pathTunnel {
    Addr4 ip{};
    uint16_t mss = 0;
    bool set = false;
  };
  std::array<pathTunnel, kMaxPaths> paths{};  // per session: its tunnel address and MSS clamp
  serverPaths serverPath;
  uint8_t primary = kPathPrimary;
  std::map<std::string, std::string, std::less<>> modes;
  std::vector<std::string> loginDomains;
  loginSet loginIPs{kMaxLoginIPs};  // address bytes as one word, with their expiry
  bool systemWide = false;
  struct server {
    Addr4 ip{};
    uint16_t port = 0;
  };
  std::array<server, kMaxServers> servers{};  // port 0: none
  size_t nextServer = 0;                       // the slot the next new server takes
  std::unordered_map<natKey, natEntry, natKeyHash> nat;

  // Guards dnsScratch: the parse buffers LearnDNS reuses, so that answers cost no allocation.
  std::mutex dnsMu;
  dnsAnswer dnsScratch;

  activeMap activeExe;

  // Guarded by mu. Last, so that its table sits apart from the fields every packet reads.
  remoteTally remotes;
};

// A Router for one connection: `mtu` 0 or less counts as 1340; the MSS clamp is mtu − 40.
std::shared_ptr<Router> NewRouter(const Addr4& tunIP, int mtu, OwnerFunc owner, Clock& clock = Clock::real());

}  // namespace orvik::route
