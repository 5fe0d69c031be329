// Privileges an elevated administrator holds but has off (take ownership, backup, restore),
// turned on for one step and back off when it ends: a folder a user made in ProgramData with an
// access list that shuts out Administrators can only be taken back with them.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <vector>

namespace orvik::sys::win {

inline constexpr const wchar_t* kTakeOwnershipPrivilege = L"SeTakeOwnershipPrivilege";
inline constexpr const wchar_t* kBackupPrivilege = L"SeBackupPrivilege";
inline constexpr const wchar_t* kRestorePrivilege = L"SeRestorePrivilege";

class ScopedPrivileges {
 public:
  // Turns on each privilege of this process's token that it holds; those it lacks stay off
  // (on() says whether all came on).
  explicit ScopedPrivileges(std::initializer_list<const wchar_t*> names);
  ~ScopedPrivileges();
  ScopedPrivileges(const ScopedPrivileges&) = delete;
  ScopedPrivileges& operator=(const ScopedPrivileges&) = delete;
  bool on() const { return allOn_; }

 private:
  HANDLE token_ = nullptr;
  std::vector<unsigned char> previous_;  // TOKEN_PRIVILEGES as they were, restored at the end
  bool allOn_ = false;
};

}  // namespace orvik::sys::win
