// The capture engine: WinDivert's diverted packets to the Router and the tunnel, and the
// tunnel's packets back into the network stack.
//
// Tasks per engine: three loop4 on the IPv4 handle, one loop6 on the IPv6 handle, one loopDNS
// on the DNS-answer handle when it is open, and the 60 s cleanup task. Each capture task
// receives in batches and decides the packets in order; the batch's tunnelled packets go to the
// tunnel in one call (the IPv4 tasks in the turn taken at their read, so a flow keeps its order),
// then those that go on unchanged leave with one batched send. Inject runs on the tunnel's
// receive task. A packet whose owner is still being looked up is held (route/hold_queue.h)
// and decided when the owner lookup's task reports answers, on that task. The engine holds no
// lock while it calls the Router or the tunnel; injectMu only serialises Inject's sends.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "route/hold_queue.h"
#include "route/router.h"
#include "route/sender.h"
#include "sys/divert.h"

namespace orvik::route {

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();  // stops the engine if Stop has not been called

  // Restores one packet from the tunnel of session `path` (IPv4, translated in place) and
  // injects it inbound on the interface of its outbound packet; without a translation entry of
  // that session it is dropped.
  void Inject(std::span<uint8_t> pkt, uint8_t path = kPathPrimary);
  // Closes the handles and returns once the capture tasks have ended. Runs once; a later or
  // concurrent call returns when the first has finished. Never call it from a capture task.
  void Stop();

 private:
  friend Result<std::unique_ptr<Engine>> StartEngine(const std::string&, std::shared_ptr<Router>, Sender&,
                                                     std::span<const uint8_t>, uint16_t, bool, Clock&);
  Engine(std::shared_ptr<Router> r, Sender& tun, Clock& clock);

  void loop4();
  void loop6();
  void loopDNS();
  template <class Decide>
  void captureLoop(const sys::divHandle& h, Decide decide);
  void cleanupLoop();
  // A failed receive: true when the engine stops, else after a 1 ms back-off.
  bool recvFailed();
  // A captured packet whose owner is pending, or whose flow has packets held: held (or, with no
  // room, dropped). False when it is to be decided now.
  bool holdBehind(const holdQueue::flow& f, std::span<const uint8_t> pkt, const sys::divAddr& addr);
  void hold(const holdQueue::flow& f, std::span<const uint8_t> pkt, const sys::divAddr& addr, uint64_t answersSeen);
  // Decides the held packets again when they have waited kHeldRecheck since they were first held
  // or last looked at: a lookup whose report went missing must not hold a flow for good.
  void recheckHeld();
  // Decides a held packet again; false while its owner is still pending.
  bool decideHeld(std::span<uint8_t> pkt, sys::divAddr& addr, bool v6);
  void releaseHeld() {
    held.release([this](std::span<uint8_t> p, sys::divAddr& a, bool v6) { return decideHeld(p, a, v6); });
  }

  // Fixed once StartEngine returns.
  std::shared_ptr<Router> router;
  Sender& tun;
  Clock& clk;
  sys::divHandle h4;    // IPv4 capture; also used to inject
  sys::divHandle h6;    // IPv6 capture
  sys::divHandle hdns;  // DNS answers; not opened without a smart-mode game

  std::vector<std::thread> captureTasks;
  std::thread cleanup;
  std::stop_source stop;
  std::once_flag once;

  std::mutex injectMu;   // serialises Inject's sends on h4; guards stopped
  bool stopped = false;  // set by Stop before it closes the handles: Inject sends no more

  holdQueue held;
  std::atomic<uint64_t> answers{0};  // owner lookup answer reports so far
  std::atomic<int64_t> heldSince{0};  // steady ns: the first hold into an empty queue, or the last recheck
};

// Loads WinDivert from `dir`, opens its handles and starts the tasks. `serverIP` (4 bytes, or
// 16 in the IPv4-mapped form) and `serverPort` are the tunnel's own endpoint, left out of the
// capture; `dns` asks for the capture of DNS answers. A failed start leaves no handle open.
Result<std::unique_ptr<Engine>> StartEngine(const std::string& dir, std::shared_ptr<Router> r, Sender& tun,
                                            std::span<const uint8_t> serverIP, uint16_t serverPort, bool dns,
                                            Clock& clock = Clock::real());

}  // namespace orvik::route
