#include "sys/thread_priority.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/testing/testing.h"

namespace orvik::sys {
namespace {

#ifndef _WIN32
// The calling thread's time slice as sched_getattr reports it (0 where the kernel does not).
uint64_t ownSliceNs() {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
    uint32_t utilMin, utilMax;
  } a{};
#ifdef SYS_sched_getattr
  if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return 0;
#endif
  return a.runtime;
}
#endif

// Only the calling thread moves: the rest of the process keeps its priority.
TEST(ThreadPriorityTest, RaisesOnlyTheCallingThread) {
#ifdef _WIN32
  bool raised = false;
  int inThread = 0;
  std::thread t([&] {
    raised = raiseThreadPriority();
    inThread = GetThreadPriority(GetCurrentThread());
  });
  t.join();
  ASSERT_TRUE(raised);
  EXPECT_EQ(inThread, THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
#else
  if (!testing::isRoot()) GTEST_SKIP() << "needs root: a negative nice value";
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  bool raised = false;
  int inThread = 0;
  std::thread t([&] {
    raised = raiseThreadPriority();
    inThread = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  t.join();
  ASSERT_TRUE(raised);
  EXPECT_EQ(inThread, -5);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), before);
#endif
}

// A task a packet-path thread starts (a report's handler, and from it a reconnect's refresher,
// timers and pinger) is no packet path: it starts at normal priority, not raised.
TEST(ThreadPriorityTest, ThreadsARaisedThreadStartsAreNotRaised) {
#ifndef _WIN32
  if (!testing::isRoot()) GTEST_SKIP() << "needs root: a negative nice value";
#endif
  bool raised = false;
  int inChild = -100;
  [[maybe_unused]] uint64_t before = 0, raisedSlice = 0, childSlice = 0;
  std::thread t([&] {
#ifndef _WIN32
    before = ownSliceNs();
#endif
    raised = raiseThreadPriority();
#ifndef _WIN32
    raisedSlice = ownSliceNs();
#endif
    std::thread child([&] {
#ifdef _WIN32
      inChild = GetThreadPriority(GetCurrentThread());
#else
      inChild = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
      childSlice = ownSliceNs();
#endif
    });
    child.join();
  });
  t.join();
  ASSERT_TRUE(raised);
#ifdef _WIN32
  EXPECT_EQ(inChild, THREAD_PRIORITY_NORMAL);
#else
  EXPECT_EQ(inChild, 0);
  // Where the kernel keeps a slice per thread, the raised one is short and the child's normal.
  if (raisedSlice != before) {
    EXPECT_EQ(raisedSlice, 100'000u);
    EXPECT_EQ(childSlice, before);
  }
#endif
}

// A process started below normal (a task of an older install) comes back to normal; one at
// normal stays as it is.
TEST(ThreadPriorityTest, AProcessStartedLowerBecomesNormal) {
#ifdef _WIN32
  ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_TRUE(raiseProcessPriorityToNormal());
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_FALSE(raiseProcessPriorityToNormal());
#else
  if (!testing::isRoot()) GTEST_SKIP() << "needs root: only root lowers a nice value again";
  // On Linux the value is the thread's: a thread of its own stands for the process's main one.
  std::thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 7), 0);
    EXPECT_TRUE(raiseProcessPriorityToNormal());
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 0);
    EXPECT_FALSE(raiseProcessPriorityToNormal());
  }).join();
#endif
}

}  // namespace
}  // namespace orvik::sys
