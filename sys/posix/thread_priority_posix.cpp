#include "sys/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvik::sys {

namespace {
constexpr int kRaisedNice = -5;
}

bool raiseThreadPriority() {
  // A thread inherits its creator's nice value: without this a task that a raised thread starts
  // (a report's handler, and from it a whole reconnect: owner refresher, timers, pinger) would run
  // ahead of the game too. With the flag the kernel starts this thread's children at nice 0.
  // Policy 0 for this thread, the normal one; its nice value is kept.
  const sched_param normal{};
  (void)::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id sets only it.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, kRaisedNice) == 0;
}

}  // namespace orvik::sys
