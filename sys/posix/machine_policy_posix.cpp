// The Linux port of the machine policy: a root-owned file in /etc, read through a descriptor
// opened without following links and checked before a byte of it is believed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "layout/layout.h"
#include "sys/machine_policy.h"

namespace orvik::sys {

namespace {

// Root's, and writable by root alone.
bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

Result<std::vector<std::string>> readPolicyFile(const std::string& path) {
  std::string dir = layout::dirName(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return fail(format("%s: %s", dir, std::strerror(errno)));
  struct stat dst{};
  if (::fstat(dfd, &dst) != 0 || !rootOnly(dst)) {
    ::close(dfd);
    return fail(format("%s: not a folder only root can change", dir));
  }
  std::string name = path.substr(path.find_last_of('/') + 1);
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  ::close(dfd);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(format("%s: %s", path, std::strerror(errno)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st) || st.st_size > (64 << 10)) {
    ::close(fd);
    return fail(format("%s: not a file only root can change", path));
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return policyOrigins(text);
}

std::vector<std::string> machinePanelOrigins() {
  auto r = readPolicyFile(kPolicyPanelsFile);
  if (!r) {
    log::logf("policy: panels ignored: %s", r.error().text());
    return {};
  }
  return *r;
}

}  // namespace orvik::sys
