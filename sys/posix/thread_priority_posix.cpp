#include "sys/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvik::sys {

namespace {
constexpr int kRaisedNice = -5;
}

bool raiseThreadPriority() {
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id sets only it.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, kRaisedNice) == 0;
}

}  // namespace orvik::sys
