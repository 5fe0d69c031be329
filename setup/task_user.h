// Whom the install registers the client's tasks for. The worker, an elevated copy, takes the user
// from the page process that launched it (its account id on the command line) and accepts it only
// when it is the account logged on to the worker's own session: neither the command line nor the
// environment alone decides whom a no-prompt task runs as.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/account.h"

namespace orvik::setup {

// The page's text when the launching user cannot be confirmed.
extern const char* const kErrUnknownUser;

struct TaskUser {
  std::string name;  // the tasks' UserId, "DOMAIN\name"
  // The account is the one that elevated, so its tasks run the client elevated without a prompt.
  // False for a standard user whose install an administrator's password elevated: a task runs
  // as that user with the user's own rights, whatever run level it asks for.
  bool elevates = true;
};

// Where the accounts come from; tests replace both.
struct Accounts {
  std::function<Result<sys::Account>()> process;  // this process's own account
  std::function<Result<sys::Account>()> session;  // the account logged on to this session
  // The account id of another process (the page process the worker answers); empty: the system's.
  std::function<Result<std::string>(uint32_t pid)> ofProcess;
  static Accounts system();
};

// The worker's user: `passedId` from the launching page process, confirmed against the session.
Result<TaskUser> launchingUser(std::string_view passedId, const Accounts& accounts);

// An installer that is elevated itself installs for its own account, or for the session's when
// another account's password elevated it.
Result<TaskUser> ownUser(const Accounts& accounts);

}  // namespace orvik::setup
