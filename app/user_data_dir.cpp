#include "app/user_data_dir.h"

#include "base/format.h"
#include "base/text.h"
#include "layout/layout.h"
#include "layout/platform.h"

namespace orvik::app {

UserDirSource UserDirSource::system() {
  return {[] { return sys::processAccount(); }, [] { return sys::sessionAccount(); },
          [](std::string_view id) { return sys::profileDir(id); }};
}

Result<std::string> checkUserDataDir(std::string_view passed, const std::string& profile, bool hold) {
  std::string expected = profile;
  std::vector<std::string> below;  // each folder from the profile down, the data directory last
  for (std::string_view part : split(layout::kLocalAppDataBelowProfile, layout::kSep)) {
    expected = layout::join(expected, part);
    below.push_back(expected);
  }
  expected = layout::join(expected, layout::kDataDirName);
  below.push_back(expected);
  if (!layout::samePathText(passed, expected)) return fail("data directory: not the session user's own");
  // Held first, then checked: once it is held its parents can no longer be renamed or replaced by
  // a junction (a folder with something open in it cannot be renamed, a folder with content
  // cannot become a junction), so the check stays true while the instance writes there.
  if (hold) {
    if (Result<> pinned = layout::pinDirectory(expected); !pinned) return fail(errorf("data directory: %w", pinned.error()));
  }
  for (const std::string& dir : below) {
    if (!layout::isPlainDirectory(dir)) return fail(format("data directory: %s is a link or no folder", dir));
  }
  return expected;
}

Result<std::string> acceptUserDataDir(std::string_view passed, const UserDirSource& src, bool hold) {
  Result<sys::Account> user = src.session();
  if (!user) return fail(errorf("data directory: %w", user.error()));
  if (Result<sys::Account> self = src.process(); self && self->id == user->id) return std::string();
  Result<std::string> profile = src.profile(user->id);
  if (!profile) return fail(errorf("data directory: %w", profile.error()));
  return checkUserDataDir(passed, *profile, hold);
}

}  // namespace orvik::app
