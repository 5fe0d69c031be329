// The Linux port: the effective uid is the process's account; the audit login uid (set once at
// login, kept by su and sudo, unchangeable without CAP_AUDIT_CONTROL) is the session's.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/format.h"
#include "sys/account.h"

namespace orvik::sys {

namespace {

constexpr uint64_t kNoLoginUid = 4294967295u;  // (uid_t)-1: no login in this session

// The passwd entry of `uid`: its name and home, or nothing.
bool lookup(uid_t uid, std::string* name, std::string* home) {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  if (name) *name = pw.pw_name ? pw.pw_name : "";
  if (home) *home = pw.pw_dir ? pw.pw_dir : "";
  return true;
}

Account accountOf(uid_t uid) {
  std::string name;
  if (!lookup(uid, &name, nullptr) || name.empty()) name = std::to_string(uid);
  return {std::to_string(uid), name};
}

}  // namespace

Result<Account> processAccount() { return accountOf(::geteuid()); }

Result<Account> processAccountOf(uint32_t pid) {
  struct stat st{};
  const std::string at = "/proc/" + std::to_string(pid);
  if (::stat(at.c_str(), &st) != 0) return fail(format("process %d: no such process", static_cast<int64_t>(pid)));
  return accountOf(st.st_uid);
}

Result<bool> processElevated(uint32_t pid) {
  Result<Account> a = processAccountOf(pid);
  if (!a) return fail(a.error());
  return a->id == "0";
}

Result<Account> sessionAccount() {
  std::ifstream in("/proc/self/loginuid");
  uint64_t uid = kNoLoginUid;
  if (!(in >> uid)) return fail("session: no login uid");
  if (uid == kNoLoginUid) return fail("session: no user is logged on");
  return accountOf(static_cast<uid_t>(uid));
}

Result<std::string> profileDir(std::string_view id) {
  if (!isAccountId(id)) return fail("profile: not an account id");
  std::string home;
  if (!lookup(static_cast<uid_t>(std::stoull(std::string(id))), nullptr, &home) || home.empty())
    return fail(format("profile %s: no home directory", id));
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

bool isAccountId(std::string_view id) {
  if (id.empty() || id.size() > 10) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return std::stoull(std::string(id)) < kNoLoginUid;
}

}  // namespace orvik::sys
