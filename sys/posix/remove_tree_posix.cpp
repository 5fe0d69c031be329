#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "sys/remove_tree.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys {

namespace {

// Every step goes through the open folder (openat, unlinkat), so a folder swapped for a link
// between the look and the removal is never walked through.
struct Remover {
  std::string firstError;

  void note(const std::string& path, int err) {
    if (firstError.empty()) firstError = posix::errnoErrorf(err, "remove %s", path).text();
  }

  // Empties the folder open as `dirFd` (taken over) whose path is `path`.
  void emptyDir(int dirFd, const std::string& path) {
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
      note(path, errno);
      ::close(dirFd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    for (const std::string& n : names) removeAt(::dirfd(d), n, path + "/" + n);
    ::closedir(d);
  }

  void removeAt(int parentFd, const std::string& name, const std::string& path) {
    struct stat st{};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(path, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        emptyDir(fd, path);
      } else if (errno != ELOOP && errno != ENOTDIR) {
        note(path, errno);
      }
      if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
      // Swapped for a link or a file in between: it goes as what it is now.
      if (errno == ENOTDIR && (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT)) return;
      note(path, errno);
      return;
    }
    // Files and links alike: unlink removes the link, never what it names.
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) note(path, errno);
  }
};

}  // namespace

Result<> removeTreeAt(intptr_t parent, std::string_view name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(format("remove %s: not a removable name", shown));
  }
  Remover r;
  r.removeAt(static_cast<int>(parent), std::string(name), shown);
  if (!r.firstError.empty()) return fail(r.firstError);
  return {};
}

Result<> removeTree(const std::string& path) {
  if (path.empty()) return fail("remove: empty path");
  std::string parent = ".", name = path;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    parent = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return fail(format("remove %s: not a removable name", path));
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT) return {};
    return fail(posix::errnoErrorf(errno, "remove %s", path));
  }
  Result<> r = removeTreeAt(parentFd, name, path);
  ::close(parentFd);
  return r;
}

}  // namespace orvik::sys
