#include "setup/task_user.h"

namespace orvik::setup {

const char* const kErrUnknownUser = "کاربر نصبکننده شناخته نشد";

Accounts Accounts::system() { return {[] { return sys::processAccount(); }, [] { return sys::sessionAccount(); }}; }

Result<TaskUser> launchingUser(std::string_view passedId, const Accounts& accounts) {
  if (!sys::isAccountId(passedId)) return fail(kErrUnknownUser);
  Result<sys::Account> self = accounts.process();
  Result<sys::Account> session = accounts.session();
  // Without a session's user, only the account that elevated itself can be confirmed.
  if (!session) {
    if (self && self->id == passedId) return TaskUser{self->name, true};
    return fail(kErrUnknownUser);
  }
  // Another account's page process (or any process) cannot name a user it is not.
  if (session->id != passedId) return fail(kErrUnknownUser);
  return TaskUser{session->name, self && self->id == session->id};
}

Result<TaskUser> ownUser(const Accounts& accounts) {
  Result<sys::Account> self = accounts.process();
  if (!self) return fail(kErrUnknownUser);
  // The installer itself elevated with another account's password ("Run as administrator" on a
  // standard user's desktop) installs for the user at the keyboard, as its worker would.
  if (Result<sys::Account> session = accounts.session(); session && session->id != self->id)
    return TaskUser{session->name, false};
  return TaskUser{self->name, true};
}

}  // namespace orvik::setup
