// The process list from /proc: each process's executable file name (the link /proc/<pid>/exe),
// or its command name where the link cannot be read (kernel threads, other users' processes).
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/text.h"
#include "sys/processes.h"

namespace orvik::sys {

bool processSnapshot(std::vector<ProcessEntry>& out) {
  out.clear();
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  while (dirent* e = readdir(proc)) {
    char* end;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string name;
    char link[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof(link) - 1);
    if (n > 0) {
      std::string_view path(link, size_t(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
        path.remove_suffix(kDeleted.size());
      name = std::string(baseName(path));
    } else {
      std::ifstream comm(dir + "/comm");
      std::getline(comm, name);
    }
    if (!name.empty()) out.push_back({uint32_t(pid), std::move(name)});
  }
  closedir(proc);
  return true;
}

}  // namespace orvik::sys
