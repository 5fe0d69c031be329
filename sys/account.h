// User accounts as elevated code may trust them: the account of this process's own token and the
// account logged on to this process's session, both read from the system (never from the
// environment, which an unelevated process sets), and where an account's profile lives.
//
// Over-the-shoulder elevation (a standard user types an administrator's password) runs the
// elevated copy as the administrator but in the player's session: the session's account is then
// the player, this process's account the administrator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::sys {

struct Account {
  std::string id;    // Windows: the SID as text ("S-1-5-21-…"); Linux: the decimal uid
  std::string name;  // Windows: "DOMAIN\name"; Linux: the login name (the uid when it has none)
};

// The account of this process's token (Windows: TokenUser; Linux: the effective uid).
Result<Account> processAccount();

// The account of another process's token, by its id (Windows: TokenUser; Linux: the owner of
// /proc/<pid>, its effective uid).
Result<Account> processAccountOf(uint32_t pid);
// Whether that process runs elevated (Windows: TokenElevation; Linux: as root).
Result<bool> processElevated(uint32_t pid);

// The account logged on to the session this process runs in (Windows: the token's user of the
// session's shell process, by SID; where there is no shell, the session's user name and domain
// from the terminal services API, then its SID; Linux: the audit login uid, which su and sudo
// keep). Fails when the session has no logged-on user.
Result<Account> sessionAccount();

// The profile folder of the account with this id (Windows: ProfileImagePath of the profile list
// in HKLM, no environment expanded but %SystemDrive%; Linux: the home directory).
Result<std::string> profileDir(std::string_view id);

// Whether `id` has the form of an account id of this system (Windows: "S-1-" followed by
// decimal numbers separated by dashes; Linux: a decimal number).
bool isAccountId(std::string_view id);

}  // namespace orvik::sys
