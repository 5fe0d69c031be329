#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "sys/held_dir.h"
#include "sys/remove_tree.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys {

namespace {

// A folder itself: O_NOFOLLOW refuses a symbolic link at the name, and the descriptor is checked
// to be a directory (O_DIRECTORY alone would follow nothing, but says nothing of a race).
Result<int> openFolder(int at, const std::string& name, const std::string& shown) {
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return fail(format("%s is a link or no folder", shown));
    return fail(posix::errnoErrorf(err, "open %s", shown));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(format("%s is a link or no folder", shown));
  }
  return fd;
}

}  // namespace

void HeldDir::close() {
  for (Native fd : chain_) ::close(static_cast<int>(fd));
  chain_.clear();
}

Result<HeldDir> HeldDir::open(const std::string& root, std::span<const std::string> below) {
  HeldDir d;
  d.path_ = root;
  Result<int> top = openFolder(AT_FDCWD, root, root);
  if (!top) return fail(top.error());
  d.chain_.push_back(*top);
  for (const std::string& name : below) {
    d.path_ += "/" + name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return fail(format("open %s: not a single name", d.path_));
    }
    Result<int> next = openFolder(static_cast<int>(d.chain_.back()), name, d.path_);
    if (!next) return fail(next.error());
    d.chain_.push_back(*next);
    d.names_.push_back(name);
  }
  return d;
}

Result<> HeldDir::check() const {
  if (chain_.empty()) return fail("folder: not held");
  struct stat st{};
  // A removed folder keeps its descriptor but has no link count left.
  if (::fstat(static_cast<int>(chain_.back()), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0) {
    return fail(format("%s is no longer the folder that was checked", path_));
  }
  return {};
}

Result<std::string> HeldDir::readFile(std::string_view name, size_t max) const {
  if (Result<> ok = check(); !ok) return fail(ok.error());
  const std::string shown = path_ + "/" + std::string(name);
  if (name.empty() || name.find('/') != std::string_view::npos) return fail(format("read %s: not a single name", shown));
  int fd = ::openat(static_cast<int>(chain_.back()), std::string(name).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(posix::errnoErrorf(errno, "read %s", shown));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return fail(format("read %s: a link or no file of its own", shown));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(posix::errnoErrorf(err, "read %s", shown));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) {
      ::close(fd);
      return fail(format("read %s: larger than %d bytes", shown, static_cast<uint64_t>(max)));
    }
  }
  ::close(fd);
  return out;
}

Result<> HeldDir::removeHeld() {
  if (chain_.size() < 2) return fail(format("remove %s: nothing above it is held", path_));
  if (Result<> ok = check(); !ok) return fail(ok.error());
  const Native parent = chain_[chain_.size() - 2];
  ::close(static_cast<int>(chain_.back()));
  chain_.pop_back();
  Result<> r = removeTreeAt(parent, names_.back(), path_);
  close();
  return r;
}

}  // namespace orvik::sys
