#include "sys/win/privileges_win.h"

#include "sys/win/system_dll.h"

namespace orvik::sys::win {

namespace {

struct Luid {
  DWORD LowPart;
  LONG HighPart;
};
static_assert(sizeof(Luid) == 8);
struct LuidAndAttributes {
  Luid Luid;
  DWORD Attributes;
};
constexpr DWORD kSePrivilegeEnabled = 0x00000002;
constexpr DWORD kTokenAdjustPrivileges = 0x0020, kTokenQuery = 0x0008;
constexpr DWORD kErrorNotAllAssigned = 1300;

using OpenProcessTokenFn = BOOL WINAPI(HANDLE, DWORD, HANDLE*);
using LookupPrivilegeValueWFn = BOOL WINAPI(const wchar_t*, const wchar_t*, Luid*);
using AdjustTokenPrivilegesFn = BOOL WINAPI(HANDLE, BOOL, void*, DWORD, void*, DWORD*);
SystemFunc<OpenProcessTokenFn> openProcessToken(L"advapi32.dll", "OpenProcessToken");
SystemFunc<LookupPrivilegeValueWFn> lookupPrivilegeValueW(L"advapi32.dll", "LookupPrivilegeValueW");
SystemFunc<AdjustTokenPrivilegesFn> adjustTokenPrivileges(L"advapi32.dll", "AdjustTokenPrivileges");

}  // namespace

ScopedPrivileges::ScopedPrivileges(std::initializer_list<const wchar_t*> names) {
  auto* open = openProcessToken.get();
  auto* lookup = lookupPrivilegeValueW.get();
  auto* adjust = adjustTokenPrivileges.get();
  if (!open || !lookup || !adjust) return;
  if (!open(GetCurrentProcess(), kTokenAdjustPrivileges | kTokenQuery, &token_)) {
    token_ = nullptr;
    return;
  }
  // TOKEN_PRIVILEGES: a count, then that many LUID_AND_ATTRIBUTES.
  std::vector<unsigned char> wanted(sizeof(DWORD) + names.size() * sizeof(LuidAndAttributes));
  auto* count = reinterpret_cast<DWORD*>(wanted.data());
  auto* entries = reinterpret_cast<LuidAndAttributes*>(wanted.data() + sizeof(DWORD));  // 4-byte aligned, as LUID is
  for (const wchar_t* n : names) {
    Luid id{};
    if (!lookup(nullptr, n, &id)) continue;
    entries[*count] = {id, kSePrivilegeEnabled};
    (*count)++;
  }
  if (*count == 0) return;
  previous_.resize(wanted.size());
  DWORD got = 0;
  BOOL ok = adjust(token_, FALSE, wanted.data(), static_cast<DWORD>(previous_.size()), previous_.data(), &got);
  allOn_ = ok && GetLastError() != kErrorNotAllAssigned && *count == names.size();
  if (!ok) previous_.clear();
}

ScopedPrivileges::~ScopedPrivileges() {
  if (token_) {
    if (!previous_.empty()) {
      if (auto* adjust = adjustTokenPrivileges.get()) adjust(token_, FALSE, previous_.data(), 0, nullptr, nullptr);
    }
    CloseHandle(token_);
  }
}

}  // namespace orvik::sys::win
