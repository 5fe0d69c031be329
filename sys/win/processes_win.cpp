#include "sys/processes.h"

#include <cstddef>

#include "base/utf.h"
#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

// PROCESSENTRY32W, declared from its documented layout (568 bytes on x64).
struct processEntry32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  wchar_t szExeFile[260];
};
static_assert(sizeof(processEntry32W) == 568);
static_assert(offsetof(processEntry32W, szExeFile) == 44);

constexpr DWORD kSnapProcess = 2;  // TH32CS_SNAPPROCESS

using SnapshotFn = HANDLE WINAPI(DWORD flags, DWORD pid);
using WalkFn = BOOL WINAPI(HANDLE snap, processEntry32W* entry);
using CloseFn = BOOL WINAPI(HANDLE h);

win::SystemFunc<SnapshotFn> createSnapshot(L"kernel32.dll", "CreateToolhelp32Snapshot");
win::SystemFunc<WalkFn> first(L"kernel32.dll", "Process32FirstW");
win::SystemFunc<WalkFn> next(L"kernel32.dll", "Process32NextW");
win::SystemFunc<CloseFn> closeHandle(L"kernel32.dll", "CloseHandle");

}  // namespace

bool processSnapshot(std::vector<ProcessEntry>& out) {
  out.clear();
  auto* snapFn = createSnapshot.get();
  if (!snapFn) return false;
  HANDLE snap = snapFn(kSnapProcess, 0);
  if (snap == INVALID_HANDLE_VALUE || snap == nullptr) return false;
  auto* firstFn = first.get();
  auto* nextFn = next.get();
  processEntry32W e{};
  e.dwSize = sizeof(e);
  if (firstFn && nextFn && firstFn(snap, &e)) {
    do {
      size_t n = 0;
      while (n < 260 && e.szExeFile[n] != 0) n++;
      out.push_back({e.th32ProcessID, fromWide(std::wstring_view(e.szExeFile, n))});
      e.dwSize = sizeof(e);
    } while (nextFn(snap, &e));
  }
  if (auto* closeFn = closeHandle.get()) closeFn(snap);
  return true;
}

}  // namespace orvik::sys
