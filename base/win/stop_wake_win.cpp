// Windows (MinGW): the waits in one list, which requestStop walks. No std::stop_callback: its
// deregistration can hang there.
#include "base/stop_wake.h"

namespace orvik {

struct StopWake::node {
  std::mutex* mu;
  std::condition_variable* cv;
  node* prev = nullptr;
  node* next = nullptr;
};

namespace {

// Guards the list of registered waits. Taken before any wait's own mutex.
std::mutex& listMu() {
  static auto* m = new std::mutex;
  return *m;
}
StopWake::node* head = nullptr;

// A stop not requested through requestStop is seen within this long.
constexpr auto kUnnotifiedSlice = std::chrono::seconds(1);

}  // namespace

StopWake::StopWake(std::stop_token st, std::mutex& mu, std::condition_variable& cv) {
  if (!st.stop_possible()) return;
  n_ = new node{&mu, &cv};
  std::lock_guard lk(listMu());
  n_->next = head;
  if (head) head->prev = n_;
  head = n_;
}

StopWake::~StopWake() {
  if (!n_) return;
  {
    std::lock_guard lk(listMu());
    if (n_->prev) n_->prev->next = n_->next;
    else head = n_->next;
    if (n_->next) n_->next->prev = n_->prev;
  }
  delete n_;
}

std::chrono::nanoseconds StopWake::slice() { return kUnnotifiedSlice; }

void requestStop(std::stop_source& src) {
  if (!src.request_stop()) return;
  // Every registered wait looks at its own token again; stops are rare, so waking the others
  // too costs nothing that matters.
  std::lock_guard lk(listMu());
  for (StopWake::node* n = head; n; n = n->next) {
    std::lock_guard w(*n->mu);
    n->cv->notify_all();
  }
}

}  // namespace orvik
