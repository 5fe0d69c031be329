#include "app/user_data_dir.h"

#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "layout/layout.h"
#include "layout/platform.h"

namespace orvik::app {

namespace {

const Error ErrNotTheUsersOwn("data directory: not the session user's own");

// The folder names from the profile down to the data directory.
std::vector<std::string> namesBelowProfile() {
  std::vector<std::string> below;
  for (std::string_view part : split(layout::kLocalAppDataBelowProfile, layout::kSep)) below.emplace_back(part);
  below.emplace_back(layout::kDataDirName);
  return below;
}

Result<UserData> checkedFor(std::string_view passed, const sys::Account& who, bool own, const UserDirSource& src) {
  Result<std::string> profile = src.profile(who.id);
  if (!profile) return fail(errorf("data directory: %w", profile.error()));
  Result<sys::HeldDir> held = checkUserDataDir(passed, *profile);
  if (!held) return fail(held.error());
  return UserData{who.id, own, userDataDirOf(*profile), std::make_shared<sys::HeldDir>(std::move(*held))};
}

}  // namespace

UserDirSource UserDirSource::system() {
  return {[] { return sys::processAccount(); }, [] { return sys::sessionAccount(); },
          [](std::string_view id) { return sys::profileDir(id); }};
}

std::string userDataDirOf(const std::string& profile) {
  std::string p = profile;
  for (const std::string& name : namesBelowProfile()) p = layout::join(p, name);
  return p;
}

Result<sys::HeldDir> checkUserDataDir(std::string_view passed, const std::string& profile) {
  if (!layout::samePathText(passed, userDataDirOf(profile))) return fail(ErrNotTheUsersOwn);
  const std::vector<std::string> below = namesBelowProfile();
  Result<sys::HeldDir> held = sys::HeldDir::open(profile, below);
  if (!held) return fail(errorf("data directory: %w", held.error()));
  return held;
}

Result<UserData> acceptUserDataDir(std::string_view passed, const UserDirSource& src) {
  // The own account first: an administrator who elevated their own start is served whatever the
  // session lookup says (it fails without Remote Desktop Services, or where the name is unknown).
  Result<sys::Account> self = src.process();
  Result<UserData> own = self ? checkedFor(passed, *self, true, src) : Result<UserData>(fail(self.error()));
  if (own) return own;
  Result<sys::Account> user = src.session();
  if (user && (!self || user->id != self->id)) return checkedFor(passed, *user, false, src);
  // The own account's reason, unless it was only that the folder is another's.
  if (!user && own.error().is(ErrNotTheUsersOwn)) return fail(errorf("data directory: %w", user.error()));
  return fail(own.error());
}

Result<UserData> ownUserData(const UserDirSource& src) {
  Result<sys::Account> self = src.process();
  if (!self) return fail(errorf("account: %w", self.error()));
  UserData d{self->id, true, "", nullptr};
  if (Result<std::string> profile = src.profile(self->id)) {
    if (Result<sys::HeldDir> held = checkUserDataDir(userDataDirOf(*profile), *profile)) {
      d.dir = userDataDirOf(*profile);
      d.held = std::make_shared<sys::HeldDir>(std::move(*held));
    }
  }
  return d;
}

}  // namespace orvik::app
