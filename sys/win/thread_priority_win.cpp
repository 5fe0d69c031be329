#include "sys/thread_priority.h"

#include <windows.h>

#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

using GetCurrentThreadFn = HANDLE WINAPI();
using SetThreadPriorityFn = BOOL WINAPI(HANDLE, int);
win::SystemFunc<GetCurrentThreadFn> currentThread(L"kernel32.dll", "GetCurrentThread");
win::SystemFunc<SetThreadPriorityFn> setPriority(L"kernel32.dll", "SetThreadPriority");

}  // namespace

bool raiseThreadPriority() {
  auto* cur = currentThread.get();
  auto* set = setPriority.get();
  return cur && set && set(cur(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

}  // namespace orvik::sys
