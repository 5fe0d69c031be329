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
// A task's priority 7 also lowers the process's memory and I/O priority; both go back to normal
// with the class (best effort: systems without the calls keep them).
using SetProcessInformationFn = BOOL WINAPI(HANDLE, int, void*, DWORD);
using NtSetInformationProcessFn = LONG NTAPI(HANDLE, int, void*, ULONG);
win::SystemFunc<SetProcessInformationFn> setProcessInformation(L"kernel32.dll", "SetProcessInformation");
win::SystemFunc<NtSetInformationProcessFn> ntSetInformationProcess(L"ntdll.dll", "NtSetInformationProcess");
constexpr int kProcessMemoryPriority = 0;  // PROCESS_INFORMATION_CLASS
constexpr ULONG kMemoryPriorityNormal = 5;
constexpr int kProcessIoPriority = 33;     // PROCESSINFOCLASS
constexpr ULONG kIoPriorityNormal = 2;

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
  if (auto* mem = setProcessInformation.get()) {
    ULONG m = kMemoryPriorityNormal;  // MEMORY_PRIORITY_INFORMATION
    (void)mem(GetCurrentProcess(), kProcessMemoryPriority, &m, sizeof m);
  }
  if (auto* io = ntSetInformationProcess.get()) {
    ULONG p = kIoPriorityNormal;
    (void)io(GetCurrentProcess(), kProcessIoPriority, &p, sizeof p);
  }
  return set(GetCurrentProcess(), kNormalClass) != 0;
}

}  // namespace orvik::sys
