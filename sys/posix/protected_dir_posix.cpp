#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "sys/protected_dir.h"
#include "sys/remove_tree.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys {

namespace {

enum class State { Missing, Ours, Foreign };

// Looks without following a link; `why` says what makes a foreign one foreign.
State look(const std::string& path, std::string& why) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return State::Missing;
  if (S_ISLNK(st.st_mode)) {
    why = "a link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a folder";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    why = format("owned by user %d", static_cast<int64_t>(st.st_uid));
  } else {
    return State::Ours;
  }
  return State::Foreign;
}

// The group a folder readable by one account gets: that account's own (primary) group; root's
// where the account has no entry, which leaves it to root alone.
gid_t readerGroup(std::string_view reader) {
  if (reader.empty() || reader.size() > 10 || reader.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(std::stoul(std::string(reader))), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    return 0;
  }
  return res->pw_gid;
}

}  // namespace

Result<> makeProtectedDir(const std::string& path, DirAccess access, std::string_view reader) {
  // An account's folder keeps its group on what is made in it (set-group-id), so that a file
  // made 0640 there is that account's to read.
  const mode_t mode = access == DirAccess::AdminsOnly ? 0700 : access == DirAccess::AccountReads ? 02750 : 0755;
  // Root stands for Administrators: the folder is root's whatever made it; another user running
  // this (tests) keeps its own.
  const bool asRoot = ::geteuid() == 0;
  const gid_t group = access == DirAccess::AccountReads ? readerGroup(reader) : 0;
  std::string why;
  for (int attempt = 0; attempt < 3; attempt++) {
    switch (look(path, why)) {
      case State::Foreign:
        if (Result<> r = removeTree(path); !r) return fail(errorf("%s is %s and cannot be removed: %w", path, why, r.error()));
        [[fallthrough]];
      case State::Missing:
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
          return fail(posix::errnoErrorf(errno, "mkdir %s", path));
        }
        continue;  // look again: someone may have been quicker
      case State::Ours: {
        // Through the open folder, so that a link put in its place meanwhile is not changed.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        int rc = asRoot ? ::fchown(fd, 0, group) : 0;
        if (rc == 0) rc = ::fchmod(fd, mode);
        int err = errno;
        ::close(fd);
        if (rc != 0) return fail(posix::errnoErrorf(err, "chmod %s", path));
        return {};
      }
    }
  }
  return fail(format("%s: replaced again while it was being made (%s)", path, why));
}

}  // namespace orvik::sys
