#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "base/format.h"
#include "sys/listener_owner.h"

namespace orvik::sys {

Result<std::string> processImagePath(uint32_t pid) {
  std::string link = format("/proc/%d/exe", static_cast<int64_t>(pid));
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(format("%s: %s", link, std::strerror(errno)));
  if (static_cast<size_t>(n) >= buf.size()) return fail(format("%s: path too long", link));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::vector<uint32_t>> tcpListeners(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  if (!tcp) return fail(std::string("/proc/net/tcp: cannot be read"));
  std::set<std::string> sockets;  // "socket:[inode]" of the listeners
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    unsigned addr = 0, lport = 0, state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*s %8x:%4x %*s %x %*s %*s %*s %*s %*s %lu", &addr, &lport, &state, &inode) != 4) continue;
    // The address as the kernel prints it: the 32-bit value in host (little-endian) order.
    const bool loopback = addr == 0x0100007Fu, any = addr == 0;
    if (state != 0x0A || lport != port || !(loopback || any) || inode == 0) continue;
    sockets.insert("socket:[" + std::to_string(inode) + "]");
  }
  std::vector<uint32_t> out;
  if (sockets.empty()) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return fail(format("/proc: %s", std::strerror(errno)));
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (pid == 0 || *end != '\0') continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or not ours to look into
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (sockets.count(target) && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(static_cast<uint32_t>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  // A listener no process holds could not be told apart from one we cannot see.
  if (out.empty()) out.push_back(0);
  return out;
}

}  // namespace orvik::sys
