#include "wg/initiation_pace.h"

#include <map>
#include <mutex>
#include <thread>

namespace orvik::wg {

namespace {

struct paceTable {
  std::mutex mu;  // guards last; taken after a tunnel's mutex, never before
  std::map<PublicKey, paceClock::time_point> last;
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

}  // namespace orvik::wg
