#include "app/state_dir.h"

#include <filesystem>

#include "app/settings_file.h"
#include "base/format.h"
#include "base/log.h"
#include "layout/fs_path.h"
#include "layout/layout.h"
#include "sys/account.h"
#include "sys/protected_dir.h"

namespace orvik::app {

namespace {

constexpr size_t kMaxOldSettings = 1u << 20;  // a settings file is a few hundred bytes

}  // namespace

Result<std::string> prepareStateDir(std::string_view accountId) {
  // The id names a folder: only one of this system's account form.
  if (!sys::isAccountId(accountId)) {
    return fail(format("state folder: not an account id: %s", accountId));
  }
  const std::string dir = layout::stateDirOf(accountId);
  struct Step {
    std::string path;
    sys::DirAccess access;
  } steps[] = {{layout::programDataDir(), sys::DirAccess::UsersReadExecute},
               {layout::usersDir(), sys::DirAccess::UsersReadExecute},
               {dir, sys::DirAccess::AccountReads}};
  for (const Step& s : steps) {
    if (Result<> made = sys::makeProtectedDir(s.path, s.access, accountId); !made) return fail(made.error());
  }
  layout::setStateDir(dir);
  return dir;
}

bool migrateSettings(const sys::HeldDir& oldDataDir) {
  const std::string target = layout::settingsFile();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(layout::fsPath(target), ec))) return false;
  Result<std::string> old = oldDataDir.readFile("settings.json", kMaxOldSettings);
  if (!old) return false;
  if (!replaceFile(target, *old)) {
    log::logf("settings: the earlier settings could not be copied to %s", target);
    return false;
  }
  log::logf("settings: copied from %s", oldDataDir.path());
  return true;
}

std::string servedTokenFile(std::string_view accountId) { return layout::join(layout::stateDirOf(accountId), "ui.token"); }

}  // namespace orvik::app
