#include "sys/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvik::sys {

namespace {

constexpr int kRaisedNice = -5;
// The time slice the scheduler gives these threads (Linux 6.12 and later; earlier kernels ignore
// it). A waking thread whose slice is shorter than the running one's may take the CPU at once,
// instead of waiting out a busy game thread's slice (several milliseconds): these threads run for
// microseconds per packet.
constexpr uint64_t kRaisedSliceNs = 100'000;
// The kernel's sched_setattr flag: this thread's children start at normal priority.
constexpr uint64_t kResetOnFork = 0x01;

// The argument of the sched_setattr system call, as the kernel defines it.
struct schedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

}  // namespace

bool raiseThreadPriority() {
  // A thread inherits its creator's nice value: without the reset a task that a raised thread
  // starts (a report's handler, and from it a whole reconnect: owner refresher, timers, pinger)
  // would run ahead of the game too. With it the kernel starts this thread's children at nice 0.
  schedAttr a{};
  a.size = sizeof a;
  a.policy = SCHED_OTHER;
  a.flags = kResetOnFork;
  a.nice = kRaisedNice;
  a.runtime = kRaisedSliceNs;
#ifdef SYS_sched_setattr
  if (::syscall(SYS_sched_setattr, 0, &a, 0) == 0) return true;
#endif
  // A kernel without sched_setattr: the same flag and nice value by the older calls.
  const sched_param normal{};
  (void)::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id sets only it.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, kRaisedNice) == 0;
}

bool raiseProcessPriorityToNormal() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0 || nice <= 0) return false;
  return ::setpriority(PRIO_PROCESS, 0, 0) == 0;
}

}  // namespace orvik::sys
