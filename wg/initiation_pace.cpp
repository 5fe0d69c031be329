#include "wg/initiation_pace.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvik::wg {

// One server's turn; entries live as long as the process (one per server ever contacted).
struct peerTurn {
  std::mutex held;  // held by the sender whose turn it is, across building and sending
};

namespace {

struct paceTable {
  std::mutex mu;  // guards last and turns (the map, not the turns' own mutexes); a leaf lock
  std::map<PublicKey, paceClock::time_point> last;
  std::map<PublicKey, std::unique_ptr<peerTurn>> turns;
};

paceTable& table() {
  static paceTable* t = new paceTable;  // never destroyed: tasks may still send at exit
  return *t;
}

}  // namespace

void noteInitiation(const PublicKey& peer, paceClock::time_point at) {
  paceTable& t = table();
  std::lock_guard lk(t.mu);
  t.last[peer] = at;
}

paceClock::duration initiationWait(const PublicKey& peer, paceClock::time_point now) {
  paceTable& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.last.find(peer);
  if (it == t.last.end()) return {};
  auto since = now - it->second;
  if (since < paceClock::duration::zero() || since >= initiationSpacing) return {};
  return initiationSpacing - since;
}

void awaitInitiationSpacing(const PublicKey& peer) {
  auto wait = initiationWait(peer, paceClock::now());
  if (wait > paceClock::duration::zero()) std::this_thread::sleep_for(wait);
}

initiationTurn::initiationTurn(const PublicKey& peer) : peer_(peer) {
  {
    paceTable& t = table();
    std::lock_guard lk(t.mu);
    auto& slot = t.turns[peer];
    if (!slot) slot = std::make_unique<peerTurn>();
    turn_ = slot.get();
  }
  turn_->held.lock();
  // A tunnel may note an initiation while we sleep: wait until the spacing holds at once.
  for (auto w = initiationWait(peer, paceClock::now()); w > paceClock::duration::zero();
       w = initiationWait(peer, paceClock::now()))
    std::this_thread::sleep_for(w);
}

initiationTurn::~initiationTurn() {
  if (sent_) noteInitiation(peer_);
  turn_->held.unlock();
}

}  // namespace orvik::wg
