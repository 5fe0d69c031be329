// Protected folders on Windows: an explicit security descriptor (owner Administrators, a
// protected DACL) on creation, the owner and the reparse attribute checked on an existing one.
#include <windows.h>

#include <atomic>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/utf.h"
#include "sys/protected_dir.h"
#include "sys/remove_tree.h"
#include "sys/win/privileges_win.h"
#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

constexpr DWORD kSddlRevision1 = 1;
constexpr int kSeFileObject = 1;  // SE_OBJECT_TYPE's SE_FILE_OBJECT
constexpr DWORD kOwnerInfo = 0x1, kDaclInfo = 0x4, kProtectedDaclInfo = 0x80000000;
constexpr int kWinBuiltinAdministratorsSid = 26, kWinLocalSystemSid = 22;

using ConvertSddlFn = BOOL WINAPI(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
using GetSecurityInfoFn = DWORD WINAPI(HANDLE, int, DWORD, PSID*, PSID*, PACL*, PACL*, PSECURITY_DESCRIPTOR*);
using SetSecurityInfoFn = DWORD WINAPI(HANDLE, int, DWORD, PSID, PSID, PACL, PACL);
using IsWellKnownSidFn = BOOL WINAPI(PSID, int);
using EqualSidFn = BOOL WINAPI(PSID, PSID);
using GetSecurityDescriptorDaclFn = BOOL WINAPI(PSECURITY_DESCRIPTOR, LPBOOL, PACL*, LPBOOL);
using GetSecurityDescriptorOwnerFn = BOOL WINAPI(PSECURITY_DESCRIPTOR, PSID*, LPBOOL);
using OpenProcessTokenFn = BOOL WINAPI(HANDLE, DWORD, PHANDLE);
using GetTokenInformationFn = BOOL WINAPI(HANDLE, int, LPVOID, DWORD, PDWORD);

win::SystemFunc<ConvertSddlFn> convertSddl(L"advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW");
win::SystemFunc<GetSecurityInfoFn> getSecurityInfo(L"advapi32.dll", "GetSecurityInfo");
win::SystemFunc<SetSecurityInfoFn> setSecurityInfo(L"advapi32.dll", "SetSecurityInfo");
win::SystemFunc<IsWellKnownSidFn> isWellKnownSid(L"advapi32.dll", "IsWellKnownSid");
win::SystemFunc<EqualSidFn> equalSid(L"advapi32.dll", "EqualSid");
win::SystemFunc<GetSecurityDescriptorDaclFn> getSecurityDescriptorDacl(L"advapi32.dll", "GetSecurityDescriptorDacl");
win::SystemFunc<GetSecurityDescriptorOwnerFn> getSecurityDescriptorOwner(L"advapi32.dll", "GetSecurityDescriptorOwner");
win::SystemFunc<OpenProcessTokenFn> openProcessToken(L"advapi32.dll", "OpenProcessToken");
win::SystemFunc<GetTokenInformationFn> getTokenInformation(L"advapi32.dll", "GetTokenInformation");

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

Result<SecurityDescriptor> descriptor(DirAccess access, std::string_view reader = {}) {
  auto* f = convertSddl.get();
  if (!f) return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW: not available");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!f(toWide(protectedDirSddl(access, reader)).c_str(), kSddlRevision1, &sd, nullptr)) {
    return fail(errorf("security descriptor: %w", Error(win::errorText(GetLastError()))));
  }
  return SecurityDescriptor(sd);
}

// Whether `owner` may own a folder of ours: Administrators, SYSTEM, or the owner this process
// gives what it creates (a system that records the creator instead, as Wine does, or Windows
// set to the "object creator" policy, gives the elevated user).
bool trustedOwner(PSID owner) {
  auto* known = isWellKnownSid.get();
  if (known && (known(owner, kWinBuiltinAdministratorsSid) || known(owner, kWinLocalSystemSid))) return true;
  auto* open = openProcessToken.get();
  auto* info = getTokenInformation.get();
  auto* eq = equalSid.get();
  HANDLE token = nullptr;
  if (!open || !info || !eq || !open(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(8) unsigned char buf[256];
  DWORD got = 0;
  bool same = info(token, 4 /* TokenOwner */, buf, sizeof buf, &got) &&
              eq(*reinterpret_cast<PSID*>(buf), owner);  // TOKEN_OWNER { PSID Owner; }
  CloseHandle(token);
  return same;
}

// The owner of the folder or file `path`, checked; false with `why` when it is not trusted.
bool ownerTrusted(const std::wstring& path, std::string& why) {
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "unreadable: " + win::errorText(GetLastError());
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  auto* get = getSecurityInfo.get();
  DWORD rc = get ? get(h, kSeFileObject, kOwnerInfo, &owner, nullptr, nullptr, nullptr, &sd) : ERROR_PROC_NOT_FOUND;
  CloseHandle(h);
  bool ok = rc == ERROR_SUCCESS && owner && trustedOwner(owner);
  if (sd) LocalFree(sd);
  if (!ok) why = rc == ERROR_SUCCESS ? "owned by another account" : "of an unknown owner: " + win::errorText(rc);
  return ok;
}

// Whether this system records the owner a folder is created with. Windows does; Wine keeps no
// security descriptors on its files and names the Unix user as every file's owner, where the
// owner test could only fail. Found out once, with a folder of our own beside `path`.
bool ownersKept(const std::wstring& path) {
  static std::atomic<int> kept{-1};
  if (int k = kept.load(); k >= 0) return k == 1;
  size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return true;
  std::wstring probe = path.substr(0, cut) + L"\\.orviklane-owner-" + std::to_wstring(GetCurrentProcessId());
  auto sd = descriptor(DirAccess::AdminsOnly);
  if (!sd) return true;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!CreateDirectoryW(probe.c_str(), &sa)) return true;  // unknown: keep the test on
  std::string why;
  bool ok = ownerTrusted(probe, why);
  RemoveDirectoryW(probe.c_str());
  if (!ok) log::logf("this system keeps no owner on folders: protected folders are checked for links only");
  kept.store(ok ? 1 : 0);
  return ok;
}

enum class State { Missing, Ours, Foreign };

State look(const std::wstring& path, std::string& why) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return State::Missing;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    why = "a link";
    return State::Foreign;
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    why = "not a folder";
    return State::Foreign;
  }
  if (ownerTrusted(path, why) || !ownersKept(path)) return State::Ours;
  return State::Foreign;
}

// The owner and the access list again, on an existing folder of ours (one from an earlier
// version inherited ProgramData's, under which users may add files; one made where the default
// owner is the user's own SID leaves that user WRITE_DAC over it) or on one being taken over.
Result<> applyDescriptor(const std::wstring& path, const SecurityDescriptor& sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  auto* getDacl = getSecurityDescriptorDacl.get();
  auto* getOwner = getSecurityDescriptorOwner.get();
  auto* set = setSecurityInfo.get();
  if (!getDacl || !getOwner || !set || !getDacl(sd.get(), &present, &dacl, &defaulted) ||
      !getOwner(sd.get(), &owner, &defaulted)) {
    return fail("access list: not available");
  }
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(errorf("open %s: %w", fromWide(path), Error(win::errorText(GetLastError()))));
  DWORD rc = set(h, kSeFileObject, kOwnerInfo | kDaclInfo | kProtectedDaclInfo, owner, nullptr, dacl, nullptr);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return fail(errorf("access list of %s: %w", fromWide(path), Error(win::errorText(rc))));
  return {};
}

Result<> reapply(const std::wstring& path, DirAccess access, std::string_view reader) {
  auto sd = descriptor(access, reader);
  if (!sd) return fail(sd.error());
  return applyDescriptor(path, *sd);
}

// A foreign folder (or link) where ours goes: with the privileges an elevated administrator has
// off by default, given to Administrators with our access list (so that an access list that
// shuts them out no longer stands in the way), then removed without following links. A link is
// removed as it is: its parent's access list lets Administrators delete it.
Result<> takeOverAndRemove(const std::string& path, bool link) {
  win::ScopedPrivileges privileges({win::kTakeOwnershipPrivilege, win::kBackupPrivilege, win::kRestorePrivilege});
  if (auto sd = descriptor(DirAccess::AdminsOnly); sd && !link) {
    if (Result<> taken = applyDescriptor(toWide(path), *sd); !taken) log::logf("take over %s: %v", path, taken.error());
  }
  return removeTree(path);
}

}  // namespace

Result<> makeProtectedDir(const std::string& path, DirAccess access, std::string_view reader) {
  std::wstring w = toWide(path);
  std::string why;
  for (int attempt = 0; attempt < 3; attempt++) {
    switch (look(w, why)) {
      case State::Foreign:
        if (Result<> r = takeOverAndRemove(path, why == "a link"); !r) {
          return fail(errorf("%s is %s and cannot be removed: %w", path, why, r.error()));
        }
        [[fallthrough]];
      case State::Missing: {
        auto sd = descriptor(access, reader);
        if (!sd) return fail(sd.error());
        SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
        if (!CreateDirectoryW(w.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
          return fail(errorf("mkdir %s: %w", path, Error(win::errorText(GetLastError()))));
        }
        continue;  // look again: someone may have been quicker
      }
      case State::Ours:
        return reapply(w, access, reader);
    }
  }
  return fail(format("%s: replaced again while it was being made (%s)", path, why));
}

}  // namespace orvik::sys
