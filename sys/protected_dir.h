// Folders that only the elevated programs may change. %ProgramData% lets every user create
// folders and own what they create, so a folder of ours there must not be one a user made first,
// must not be a link to somewhere else, and gets an access list of its own instead of inheriting
// ProgramData's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::sys {

enum class DirAccess {
  UsersReadExecute,  // SYSTEM and Administrators full control, Users read and execute (0755)
  AdminsOnly,        // SYSTEM and Administrators full control, nobody else (0700)
  AccountReads,      // SYSTEM and Administrators full control, one account read and execute
                     // (Linux: 0750, its group the account's own group)
};

// Makes `path` (whose parent must exist) such a folder. A missing folder is created with the
// access list and owned by Administrators; an existing one that is ours gets the owner and the
// access list again (inheritance off). One that is a link (any reparse point on Windows), not a
// folder, or owned by someone but Administrators, SYSTEM or this process's default owner (root or
// this user on Linux) is taken over (Windows: with the take-ownership, backup and restore
// privileges on for that step alone: given to Administrators, then removed without following
// links) and made anew; when it cannot be removed, the error says whose it is and why it stays.
// `reader` is the account of AccountReads (an account id, see sys/account.h).
Result<> makeProtectedDir(const std::string& path, DirAccess access, std::string_view reader = {});

// The access list as security descriptor text (SDDL): owner Administrators, a protected DACL.
std::string protectedDirSddl(DirAccess access, std::string_view reader = {});

}  // namespace orvik::sys
