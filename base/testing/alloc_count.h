// Counts heap allocations: linked into a test executable, it replaces the global operator new
// and delete of that executable, and counts while a test asks for it.
#pragma once

#include <atomic>

namespace orvik::testing {

// The calling thread's own allocations while it counts.
extern thread_local bool countThisThread;
extern thread_local long thisThreadAllocations;
// Every thread's allocations while set (the tasks under test are not the test's own thread).
extern std::atomic<bool> countAllThreads;
extern std::atomic<long> allThreadsAllocations;

}  // namespace orvik::testing
