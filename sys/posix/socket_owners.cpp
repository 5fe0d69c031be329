#include "sys/posix/socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

namespace orvik::sys {

namespace {

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

class procfs final : public procView {
 public:
  procfs() {
    struct stat st{};
    haveNs_ = ::stat("/proc/self/ns/net", &st) == 0;
    selfNs_ = st.st_ino;
    // Opened once: the probe of new ids reads it on every search.
    lastFd_ = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  }
  ~procfs() override {
    if (lastFd_ >= 0) ::close(lastFd_);
  }

  uint32_t lastPid() override {
    if (lastFd_ < 0) return 0;
    char buf[16];
    const ssize_t n = ::pread(lastFd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    std::string_view s(buf, size_t(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    uint32_t pid = 0;
    return parseNumber(s, pid) ? pid : 0;
  }

  bool listPids(std::vector<uint32_t>& out) override {
    out.clear();
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    while (dirent* e = ::readdir(proc)) {
      uint32_t pid = 0;
      if (parseNumber(std::string_view(e->d_name), pid) && pid != 0) out.push_back(pid);
    }
    ::closedir(proc);
    return true;
  }

  place locate(uint32_t pid) override {
    char path[48];
    std::snprintf(path, sizeof path, haveNs_ ? "/proc/%u/ns/net" : "/proc/%u", pid);
    struct stat st{};
    if (::stat(path, &st) != 0) return errno == ENOENT || errno == ESRCH ? place::gone : place::other;
    return !haveNs_ || st.st_ino == selfNs_ ? place::ours : place::other;
  }

  bool sockets(uint32_t pid, uint64_t want, std::vector<uint64_t>& out) override {
    out.clear();
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    const int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    if (newestFirst(dfd, want, out)) {
      ::close(dfd);
      return true;
    }
    out.clear();
    DIR* fds = ::fdopendir(dfd);
    if (!fds) {
      ::close(dfd);
      return false;
    }
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      uint64_t inode = 0;
      if (readFd(dfd, f->d_name, inode) == fdKind::socket) out.push_back(inode);
    }
    ::closedir(fds);
    return true;
  }

  // The descriptors by number from the newest down, without the folder's listing (which makes
  // an entry for every descriptor before the links are read: about twice the work). The
  // folder's size is its count of open descriptors (Linux 6.2 on, else 0); with no gap they are
  // 0..count-1. True when that answered: `want` found, or every descriptor read; false on a gap.
  static bool newestFirst(int dfd, uint64_t want, std::vector<uint64_t>& out) {
    struct stat st{};
    if (::fstat(dfd, &st) != 0 || st.st_size <= 0 || st.st_size > kNewestFirstMax) return false;
    for (long n = long(st.st_size) - 1; n >= 0; n--) {
      char name[24];
      std::snprintf(name, sizeof name, "%ld", n);
      uint64_t inode = 0;
      const fdKind kind = readFd(dfd, name, inode);
      if (kind == fdKind::closed) return false;  // a gap: the listing finds the rest
      if (kind != fdKind::socket) continue;
      out.push_back(inode);
      if (inode == want) return true;
    }
    return true;
  }

  enum class fdKind { closed, other, socket };
  // Descriptor `name` of the folder, and its inode where it is a socket. The link is read
  // relative to the open folder (no walk from /proc each time) and never followed: the file
  // behind it is not touched.
  static fdKind readFd(int dfd, const char* name, uint64_t& inode) {
    char link[64];
    const ssize_t n = ::readlinkat(dfd, name, link, sizeof link);
    if (n <= 0) return fdKind::closed;
    if (size_t(n) >= sizeof link) return fdKind::other;
    constexpr std::string_view kSocket = "socket:[";
    const std::string_view s(link, size_t(n));
    if (!s.starts_with(kSocket) || !s.ends_with(']')) return fdKind::other;
    return parseNumber(s.substr(kSocket.size(), s.size() - kSocket.size() - 1), inode) ? fdKind::socket : fdKind::other;
  }

  static constexpr off_t kNewestFirstMax = 4096;  // beyond this, the listing

  uint32_t processOf(uint32_t pid) override {
    char path[40];
    // A task folder links 2 + its thread count: one thread is the process itself. Quicker than
    // the status text, which the kernel writes out whole.
    std::snprintf(path, sizeof path, "/proc/%u/task", pid);
    struct stat st{};
    if (::stat(path, &st) != 0) return 0;
    if (st.st_nlink == 3) return pid;
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];  // Tgid is on the fourth line
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    std::string_view s(buf, size_t(n));
    constexpr std::string_view kTgid = "\nTgid:";
    const size_t at = s.find(kTgid);
    if (at == std::string_view::npos) return 0;
    s.remove_prefix(at + kTgid.size());
    while (!s.empty() && (s.front() == '\t' || s.front() == ' ')) s.remove_prefix(1);
    uint32_t tgid = 0;
    std::from_chars(s.data(), s.data() + s.size(), tgid);
    return tgid;
  }

 private:
  bool haveNs_ = false;
  ino_t selfNs_ = 0;
  int lastFd_ = -1;
};

}  // namespace

procView& procfsView() {
  static procfs view;
  return view;
}

uint32_t socketOwners::find(uint64_t inode) {
  if (inode == 0) return 0;
  if (auto it = owners_.find(inode); it != owners_.end()) {
    if (it->second == 0) return 0;
    // Stored as scanned: a probe may have met the socket through one of the process's threads.
    return it->second = owner(it->second);
  }
  if (owners_.size() > kMaxInodes) owners_.clear();
  gen_++;
  uint32_t pid = probeRecent(inode);
  if (!pid) pid = searchListed(inode);
  if (!pid) owners_.emplace(inode, 0);
  return pid;
}

void socketOwners::noteUnprobed(uint32_t lo, uint32_t hi) {
  unprobed_.push_front({lo, hi});
  unprobedCount_ += hi - lo + 1;
  // The oldest ids go first: the listing covers them.
  while (unprobedCount_ > kUnprobedMax) {
    range& r = unprobed_.back();
    const uint32_t excess = unprobedCount_ - kUnprobedMax;
    const uint32_t n = r.hi - r.lo + 1;
    if (n <= excess) {
      unprobed_.pop_back();
      unprobedCount_ -= n;
    } else {
      r.lo += excess;
      unprobedCount_ -= excess;
    }
  }
}

uint32_t socketOwners::probeRecent(uint64_t inode) {
  const uint32_t last = view_.lastPid();
  if (last == 0) return 0;
  if (last < probedTo_) {
    // The ids wrapped around: what is known of an id may be of another process now.
    known_.clear();
    unprobed_.clear();
    unprobedCount_ = 0;
    probedTo_ = 0;
  }
  if (last > probedTo_) noteUnprobed(probedTo_ + 1, last);
  probedTo_ = last;
  for (uint32_t budget = kProbesPerSearch; budget > 0 && !unprobed_.empty(); budget--) {
    range& r = unprobed_.front();
    const uint32_t pid = r.hi;
    if (r.hi == r.lo) {
      unprobed_.pop_front();
    } else {
      r.hi--;
    }
    unprobedCount_--;
    auto k = known_.find(pid);
    if (k == known_.end()) {
      const procView::place p = view_.locate(pid);
      if (p == procView::place::gone) continue;
      // Probes add what no listing prunes: bounded, as it only orders the search.
      if (known_.size() >= kMaxKnown) known_.clear();
      k = known_.emplace(pid, known{p == procView::place::ours, false, 0}).first;
    }
    if (k->second.ours && holds(pid, k->second, inode)) return owner(pid);
  }
  return 0;
}

uint32_t socketOwners::searchListed(uint64_t inode) {
  if (!view_.listPids(pids_)) return 0;
  std::sort(pids_.begin(), pids_.end(), std::greater<>());
  // This listing's processes: the next search's known ones. Once the socket is found, new
  // processes are left out unexamined; the next listing examines them first.
  std::unordered_map<uint32_t, known> now;
  now.reserve(pids_.size());
  std::vector<uint32_t> ours, others;
  uint32_t found = 0;
  for (uint32_t pid : pids_) {
    if (auto k = known_.find(pid); k != known_.end()) {
      known e = k->second;
      e.process = true;
      now.emplace(pid, e);
      (e.ours ? ours : others).push_back(pid);
      continue;
    }
    if (found) continue;
    const procView::place p = view_.locate(pid);
    if (p == procView::place::gone) continue;
    known& e = now.emplace(pid, known{p == procView::place::ours, true, 0}).first->second;
    if (!e.ours) {
      others.push_back(pid);
    } else if (holds(pid, e, inode)) {
      found = pid;
    }
  }
  for (const auto* list : {&ours, &others})
    for (uint32_t pid : *list)
      if (!found && holds(pid, now[pid], inode)) found = pid;
  known_ = std::move(now);
  return found;
}

bool socketOwners::holds(uint32_t pid, known& k, uint64_t inode) {
  if (k.searched == gen_) return false;  // already examined in this search
  k.searched = gen_;
  if (!view_.sockets(pid, inode, fds_)) return false;
  bool found = false;
  for (uint64_t ino : fds_) {
    owners_.emplace(ino, pid);
    found = found || ino == inode;
  }
  if (found) owners_[inode] = pid;
  return found;
}

uint32_t socketOwners::owner(uint32_t pid) {
  auto k = known_.find(pid);
  if (k != known_.end() && k->second.process) return pid;
  const uint32_t process = view_.processOf(pid);
  if (process == 0) return pid;  // gone meanwhile: its name cannot be read either
  if (k == known_.end()) k = known_.emplace(pid, known{true, false, 0}).first;
  // A thread id stays unconfirmed: every answer through it is asked again.
  k->second.process = process == pid;
  return process;
}

}  // namespace orvik::sys
