#include <unistd.h>

#include <climits>

#include "sys/self.h"

namespace orvik::sys {

uint32_t selfPid() { return static_cast<uint32_t>(::getpid()); }

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The kernel's link is the file itself, whatever way it was started by.
std::string selfFinalPath() { return selfPath(); }

std::vector<std::string> selfArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; i++) out.emplace_back(argv[i]);
  return out;
}

bool restrictDllSearch() { return true; }

bool refuseUserRedirection() { return false; }

}  // namespace orvik::sys
