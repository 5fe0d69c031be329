// A group of short tasks (failover, delayed connects, reports) that are joined, not leaked.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orvik {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { stopAndWait(); }

  // Runs fn on a new thread; fn receives the group's stop token. Finished tasks are reaped here.
  void go(std::function<void(std::stop_token)> fn);
  // Signals every task to stop and joins them all.
  void stopAndWait();

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;  // guards tasks_
  std::list<std::unique_ptr<Task>> tasks_;
  std::stop_source stop_;
};

}  // namespace orvik
