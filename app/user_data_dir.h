// The data directory that an unelevated starter hands to the elevated instance (--data-dir=).
// Over-the-shoulder elevation runs that instance as the administrator whose password was typed,
// whose own data directory the player never sees; the instance keeps the player's data instead.
// The path comes from an unelevated process, so the instance takes it only when it is the local
// application data folder of the account logged on to its session, and when no folder on the way
// down from that account's profile is a link (a junction there would send the elevated writes
// anywhere).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/account.h"

namespace orvik::app {

// Where the accounts and the profile come from; tests replace them.
struct UserDirSource {
  std::function<Result<sys::Account>()> process;  // this process's own account
  std::function<Result<sys::Account>()> session;
  std::function<Result<std::string>(std::string_view id)> profile;
  static UserDirSource system();
};

// The accepted directory (the expected path, as this process built it), or why not; "" when the
// session's account is this process's own (the same account elevated): its own data directory
// is then the user's, as it always was.
// With `hold`, the accepted directory is held in place for the life of the process (see
// layout::pinDirectory); tests that remove it afterwards do without.
Result<std::string> acceptUserDataDir(std::string_view passed, const UserDirSource& src = UserDirSource::system(),
                                      bool hold = true);

// The checks below a known profile folder: `passed` must name <profile>\AppData\Local\OrvikLane
// (<profile>/.local/share/OrvikLane on Linux), and every folder below the profile down to it
// must exist as a plain directory.
Result<std::string> checkUserDataDir(std::string_view passed, const std::string& profile, bool hold = false);

}  // namespace orvik::app
