// Whose state the elevated instance keeps, and the data directory an unelevated starter hands it
// (--data-dir=), from which it reads the starter's token and, once, the settings of an earlier
// version. Over-the-shoulder elevation runs that instance as the administrator whose password
// was typed, in the player's session: it then serves the player.
//
// The path comes from an unelevated process, so the instance takes it only when it is the local
// application data folder of its own account or of the account logged on to its session, and
// reads there only through a held folder whose way down from that account's profile has no link
// (a junction there would send the elevated reads anywhere). Its own account is accepted first,
// whatever the session lookup says.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/account.h"
#include "sys/held_dir.h"

namespace orvik::app {

// Where the accounts and the profile come from; tests replace them.
struct UserDirSource {
  std::function<Result<sys::Account>()> process;  // this process's own account
  std::function<Result<sys::Account>()> session;
  std::function<Result<std::string>(std::string_view id)> profile;
  static UserDirSource system();
};

// The account the instance serves, with that account's data directory when it checked.
struct UserData {
  std::string accountId;
  bool own = true;      // the account is this process's own
  std::string dir;      // the data directory as this process built it; "" when none
  std::shared_ptr<sys::HeldDir> held;  // that directory, held; null when none
};

// The handed directory `passed` accepted: this process's own account's, or the session
// account's; or why not.
Result<UserData> acceptUserDataDir(std::string_view passed, const UserDirSource& src = UserDirSource::system());

// This process's own account, with its data directory held when it is there and checks (a start
// without a handed directory: by a task, or an update's restart).
Result<UserData> ownUserData(const UserDirSource& src = UserDirSource::system());

// The checks below a known profile folder: `passed` must name <profile>\AppData\Local\OrvikLane
// (<profile>/.local/share/OrvikLane on Linux), and every folder below the profile down to it
// must be a plain directory; the result holds it.
Result<sys::HeldDir> checkUserDataDir(std::string_view passed, const std::string& profile);

// <profile>\AppData\Local\OrvikLane as this process builds it.
std::string userDataDirOf(const std::string& profile);

}  // namespace orvik::app
