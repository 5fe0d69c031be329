#include "base/tasks.h"

#include "base/stop_wake.h"

namespace orvik {

void TaskGroup::go(std::function<void(std::stop_token)> fn) {
  std::list<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    std::stop_token st = stop_.get_token();
    t->thread = std::jthread([t, st, fn = std::move(fn)] {
      fn(st);
      t->done = true;
    });
    tasks_.push_back(std::move(task));
  }
  // `finished` joins its threads outside the lock.
}

void TaskGroup::stopAndWait() {
  requestStop(stop_);
  std::list<std::unique_ptr<Task>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
    else if (t->thread.joinable()) t->thread.detach();
  }
}

}  // namespace orvik
