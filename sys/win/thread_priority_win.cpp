#include "sys/thread_priority.h"

#include <windows.h>

#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

using GetCurrentThreadFn = HANDLE WINAPI();
using SetThreadPriorityFn = BOOL WINAPI(HANDLE, int);
win::SystemFunc<GetCurrentThreadFn> currentThread(L"kernel32.dll", "GetCurrentThread");
win::SystemFunc<SetThreadPriorityFn> setPriority(L"kernel32.dll", "SetThreadPriority");
using GetPriorityClassFn = DWORD WINAPI(HANDLE);
using SetPriorityClassFn = BOOL WINAPI(HANDLE, DWORD);
win::SystemFunc<GetPriorityClassFn> getPriorityClass(L"kernel32.dll", "GetPriorityClass");
win::SystemFunc<SetPriorityClassFn> setPriorityClass(L"kernel32.dll", "SetPriorityClass");
constexpr DWORD kIdleClass = 0x40, kBelowNormalClass = 0x4000, kNormalClass = 0x20;

}  // namespace

bool raiseThreadPriority() {
  auto* cur = currentThread.get();
  auto* set = setPriority.get();
  return cur && set && set(cur(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

bool raiseProcessPriorityToNormal() {
  auto* get = getPriorityClass.get();
  auto* set = setPriorityClass.get();
  if (!get || !set) return false;
  const DWORD c = get(GetCurrentProcess());
  if (c != kIdleClass && c != kBelowNormalClass) return false;
  return set(GetCurrentProcess(), kNormalClass) != 0;
}

}  // namespace orvik::sys
