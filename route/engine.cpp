#include "route/engine.h"

#include <cstring>

#include "base/bytes.h"
#include "base/format.h"
#include "base/log.h"
#include "base/stop_wake.h"
#include "route/packet.h"
#include "sys/thread_priority.h"

namespace orvik::route {

namespace {

constexpr int32_t kLayerNetwork = 0;
constexpr int kLoop4Tasks = 3;
constexpr auto kRecvBackoff = 1ms;
constexpr auto kCleanupPeriod = 60s;
// An owner lookup answers within a few milliseconds; held packets are looked at again after this
// even when no answer was reported.
constexpr auto kHeldRecheck = 20ms;

// Outbound, non-loopback IPv4 TCP and UDP, except the tunnel's own UDP to the server and
// destinations that never leave the local network (224.0.0.0 and above, 10/8, 172.16/12,
// 192.168/16, 100.64/10, 169.254/16).
constexpr std::string_view kMainFilter =
    "outbound and !loopback and ip and (tcp or udp) and (tcp or ip.DstAddr != %s or udp.DstPort != %d) and "
    "ip.DstAddr < 224.0.0.0 and (ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255)";
// The Router's local-destination test stands in for the ranges.
constexpr std::string_view kSimpleFilter = "outbound and ip and (tcp or udp)";
// Loopback stays out (WinDivert counts it as outbound); the Router lets the local network's own
// destinations pass.
constexpr std::string_view kIPv6Filter = "outbound and !loopback and ipv6 and (tcp or udp)";
// Answers over IPv6 too: where the network's resolvers are IPv6, the login domains' A records
// arrive in IPv6 packets.
constexpr std::string_view kDNSFilter = "inbound and !loopback and (ip or ipv6) and udp.SrcPort == 53";

Result<std::string> dottedIPv4(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) ip = ip.subspan(12);
  if (ip.size() != 4) return fail("the tunnel server has no IPv4 address");
  return format("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

Result<sys::divHandle> open(std::string_view filter) { return sys::divOpen(std::string(filter), kLayerNetwork, 0, 0); }

}  // namespace

Engine::Engine(std::shared_ptr<Router> r, Sender& t, Clock& clock) : router(std::move(r)), tun(t), clk(clock) {}

Engine::~Engine() { Stop(); }

Result<std::unique_ptr<Engine>> StartEngine(const std::string& dir, std::shared_ptr<Router> r, Sender& tun,
                                            std::span<const uint8_t> serverIP, uint16_t serverPort, bool dns,
                                            Clock& clock) {
  if (auto loaded = sys::loadDivert(dir); !loaded) return fail(loaded.error());
  auto server = dottedIPv4(serverIP);
  if (!server) return fail(server.error());
  std::unique_ptr<Engine> e(new Engine(std::move(r), tun, clock));

  auto h4 = open(format(kMainFilter, *server, serverPort));
  if (!h4) {
    log::logf("windivert main filter: %v; using the simple one", h4.error());
    h4 = open(kSimpleFilter);
    if (!h4) return fail(errorf("%w (capture)", h4.error()));
  }
  auto h6 = open(kIPv6Filter);
  if (!h6) {
    h4->close();
    return fail(errorf("%w (ipv6)", h6.error()));
  }
  sys::divHandle hdns;
  if (dns) {
    auto d = open(kDNSFilter);
    if (!d) {
      h6->close();
      h4->close();
      return fail(errorf("%w (dns)", d.error()));
    }
    hdns = *d;
  }
  e->h4 = *h4;
  e->h6 = *h6;
  e->hdns = hdns;

  // The listener is in place before the first packet is captured: an answer that came before
  // it would be reported to no one, and a packet held for it would wait for good, its flow
  // held behind it.
  e->router->SetOwnerListener([p = e.get()] {
    p->answers.fetch_add(1);
    p->releaseHeld();
  });
  for (int i = 0; i < kLoop4Tasks; i++) e->captureTasks.emplace_back([p = e.get()] { p->loop4(); });
  e->captureTasks.emplace_back([p = e.get()] { p->loop6(); });
  if (e->hdns.opened()) e->captureTasks.emplace_back([p = e.get()] { p->loopDNS(); });
  e->cleanup = std::thread([p = e.get()] { p->cleanupLoop(); });
  return e;
}

bool Engine::recvFailed() {
  if (stop.stop_requested()) return true;
  clk.sleepFor(kRecvBackoff, stop.get_token());
  return false;
}

namespace {

// The flow a packet belongs to for holding: protocol and local (source) port.
holdQueue::flow flowOf4(std::span<uint8_t> pkt) {
  auto [p, ok] = parse4(pkt);
  return ok ? holdQueue::flow{p.proto, p.sport, false} : holdQueue::flow{};
}
holdQueue::flow flowOf6(std::span<const uint8_t> pkt) {
  if (pkt.size() < 48) return {};
  return {pkt[6], loadBE16(&pkt[40]), true};
}

}  // namespace

bool Engine::holdBehind(const holdQueue::flow& f, std::span<const uint8_t> pkt, const sys::divAddr& addr) {
  if (!held.any() || f.proto == 0) return false;
  recheckHeld();
  return held.add(f, pkt, addr, true) != holdQueue::added::no;  // held, or dropped for lack of room
}

namespace {
int64_t steadyNs(Clock& clk) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clk.now().time_since_epoch()).count();
}
}  // namespace

void Engine::recheckHeld() {
  const int64_t now = steadyNs(clk);
  int64_t since = heldSince.load(std::memory_order_relaxed);
  if (now - since < std::chrono::nanoseconds(kHeldRecheck).count()) return;
  if (!heldSince.compare_exchange_strong(since, now)) return;  // another task looks at them
  releaseHeld();
}

void Engine::hold(const holdQueue::flow& f, std::span<const uint8_t> pkt, const sys::divAddr& addr,
                  uint64_t answersSeen) {
  const bool first = !held.any();
  if (held.add(f, pkt, addr, false) != holdQueue::added::yes) return;  // no room: dropped
  if (first) heldSince.store(steadyNs(clk), std::memory_order_relaxed);
  // An answer reported between the decision and the add found nothing to release: release now.
  if (answers.load() != answersSeen) releaseHeld();
}

bool Engine::decideHeld(std::span<uint8_t> pkt, sys::divAddr& addr, bool v6) {
  if (v6) {
    const V6Decision d = router->DecideV6(pkt);
    if (d == V6Decision::pending) return false;
    if (d == V6Decision::pass) (void)h6.send(pkt, addr);
    return true;
  }
  OutboundResult out = router->Outbound(pkt, addr.ifIdx(), addr.subIfIdx());
  if (out.pending) return false;
  if (out.tunnel) {
    tun.Send(out.pkt);
  } else if (!out.drop) {
    (void)h4.send(pkt, addr);
  }
  return true;
}

namespace {

// A capture task's batch, made once at its start: WinDivert's batches carry their packets back
// to back, one record each. The buffer holds a batch of full-size packets and always one of
// WinDivert's largest.
struct captureBatch {
  static constexpr size_t kPackets = 64;
  static constexpr size_t kBytes = 2 * sys::kDivMtuMax;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBytes);
  std::vector<sys::divAddr> addrs = std::vector<sys::divAddr>(kPackets);
  std::vector<uint32_t> lens = std::vector<uint32_t>(kPackets);
  std::vector<uint8_t> passes = std::vector<uint8_t>(kPackets);  // per packet: goes on unchanged
  // The translated packets for the tunnel, views into buf, handed over in one call.
  std::vector<std::span<const uint8_t>> tunnelled = std::vector<std::span<const uint8_t>>(kPackets);
  size_t toTunnel = 0;
  // The packets to send on, moved to the front in their order once the tunnel has had its
  // packets (a packet only ever moves back, over bytes already decided).
  size_t kept = 0, keptBytes = 0;

  void keep(size_t at, size_t i) {
    const uint32_t len = lens[i];
    if (keptBytes != at) std::memmove(buf.data() + keptBytes, buf.data() + at, len);
    if (kept != i) addrs[kept] = addrs[i];
    lens[kept] = len;
    kept++;
    keptBytes += len;
  }
};

}  // namespace

// Receives a batch and decides each packet in order: decide returns true for a packet that goes
// on unchanged with its record, and adds the translated ones to `tunnelled`. The tunnel gets
// them in one call, in their order; then the ones that go on leave with one batched send.
template <class Decide>
void Engine::captureLoop(const sys::divHandle& h, Decide decide) {
  (void)sys::raiseThreadPriority();
  captureBatch b;
  for (;;) {
    auto n = h.recvBatch(b.buf, b.addrs, b.lens);
    if (!n) {
      if (recvFailed()) return;
      continue;
    }
    // Several tasks read the IPv4 handle: the turn keeps the tunnel's order the read order.
    const uint64_t turn = &h == &h4 ? tun.TakeTurn() : 0;
    b.toTunnel = 0;
    size_t at = 0;
    for (size_t i = 0; i < *n; i++) {
      const uint32_t len = b.lens[i];
      b.passes[i] = decide(std::span<uint8_t>(b.buf.data() + at, len), b.addrs[i], b);
      at += len;
    }
    // The tunnel finishes with the bytes before it returns: the buffer is ours again after.
    if (&h == &h4)
      tun.SendInTurn(turn, std::span(b.tunnelled).first(b.toTunnel));
    else if (b.toTunnel > 0)
      tun.SendBatch(std::span(b.tunnelled).first(b.toTunnel));
    b.kept = b.keptBytes = 0;
    at = 0;
    for (size_t i = 0; i < *n; i++) {
      const uint32_t len = b.lens[i];
      if (b.passes[i]) b.keep(at, i);
      at += len;
    }
    if (b.kept > 0)
      (void)h.sendBatch(std::span(b.buf).first(b.keptBytes), std::span(b.lens).first(b.kept),
                        std::span(b.addrs).first(b.kept));
  }
}

void Engine::loop4() {
  captureLoop(h4, [this](std::span<uint8_t> pkt, const sys::divAddr& addr, captureBatch& b) {
    if (held.any() && holdBehind(flowOf4(pkt), pkt, addr)) return false;
    const uint64_t seen = answers.load();
    OutboundResult out = router->Outbound(pkt, addr.ifIdx(), addr.subIfIdx());
    if (out.pending) {
      hold(flowOf4(pkt), pkt, addr, seen);
      return false;
    }
    if (out.tunnel) b.tunnelled[b.toTunnel++] = out.pkt;
    return !out.tunnel && !out.drop;  // a held packet goes nowhere
  });
}

void Engine::loop6() {
  captureLoop(h6, [this](std::span<uint8_t> pkt, const sys::divAddr& addr, captureBatch&) {
    if (held.any() && holdBehind(flowOf6(pkt), pkt, addr)) return false;
    const uint64_t seen = answers.load();
    const V6Decision d = router->DecideV6(pkt);
    if (d == V6Decision::pending) {
      hold(flowOf6(pkt), pkt, addr, seen);
      return false;
    }
    return d == V6Decision::pass;
  });
}

void Engine::loopDNS() {
  captureLoop(hdns, [this](std::span<uint8_t> pkt, const sys::divAddr&, captureBatch&) {
    // The UDP payload after either header, up to the packet's own length.
    if (auto msg = udpPayload(pkt); !msg.empty()) router->LearnDNS(msg);
    return true;
  });
}

void Engine::cleanupLoop() {
  auto ticker = clk.ticker(kCleanupPeriod);
  while (ticker->wait(stop.get_token())) router->Cleanup();
}

void Engine::Inject(std::span<uint8_t> pkt, uint8_t path) {
  InboundResult in = router->Inbound(pkt, path);
  if (!in.ok) return;
  // All zero but the interface: network layer, inbound.
  sys::divAddr addr;
  addr.setIfIdx(in.IfIdx);
  addr.setSubIfIdx(in.SubIfIdx);
  sys::calcChecksums(in.pkt, addr);
  std::lock_guard lk(injectMu);
  if (stopped) return;  // a closed handle's value may already name another object
  (void)h4.send(in.pkt, addr);
}

void Engine::Stop() {
  std::call_once(once, [this] {
    // Held packets are decided no more (the removal waits for a running release).
    router->SetOwnerListener({});
    requestStop(stop);
    {
      // The tunnel's receive task may be inside Inject right now; it finishes its send first.
      std::lock_guard lk(injectMu);
      stopped = true;
    }
    // WinDivert's order: shut every handle down (the receives end, late sends fail on valid
    // handles), join the tasks that use them, and only then close.
    h4.shutdown();
    h6.shutdown();
    if (hdns.opened()) hdns.shutdown();
    for (std::thread& t : captureTasks) t.join();
    h4.close();
    h6.close();
    if (hdns.opened()) hdns.close();
    // The stop wakes the cleanup task's wait; joined so that it never outlives the engine.
    if (cleanup.joinable()) cleanup.join();
  });
}

}  // namespace orvik::route
