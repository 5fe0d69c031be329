#include "sys/thread_priority.h"

#include <gtest/gtest.h>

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
  std::thread t([&] {
    raised = raiseThreadPriority();
    std::thread child([&] {
#ifdef _WIN32
      inChild = GetThreadPriority(GetCurrentThread());
#else
      inChild = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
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
#endif
}

}  // namespace
}  // namespace orvik::sys
