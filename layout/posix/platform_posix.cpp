#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "layout/platform.h"

namespace orvik::layout {

std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string systemTempDir() {
  std::string t = getEnv("TMPDIR");
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t.empty() ? "/tmp" : t;
}

// Like the Windows call: every missing parent is made; an existing directory is success.
Result<> createDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return fail("mkdir: empty path");
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(format("mkdir %s: %s", path, std::strerror(errno)));
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(format("mkdir %s: %s", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(format("mkdir %s: %s", path, std::strerror(ENOTDIR)));
  return {};
}

std::string systemFolder(MachineFolder f) {
  auto envOr = [](std::string_view name, std::string fallback) {
    std::string v = getEnv(name);
    return v.empty() ? fallback : v;
  };
  switch (f) {
    case MachineFolder::ProgramFiles: return envOr("ProgramFiles", "/opt");
    case MachineFolder::ProgramFilesX86: return getEnv("ProgramFiles(x86)");
    case MachineFolder::ProgramData: return envOr("ProgramData", "/var/lib");
    case MachineFolder::CommonPrograms: return envOr("ProgramData", "/var/lib") + "/Microsoft/Windows/Start Menu/Programs";
    case MachineFolder::PublicDesktop: return envOr("PUBLIC", getEnv("HOME")) + "/Desktop";
  }
  return "";
}

std::string defaultLocalAppData() {
  std::string x = getEnv("XDG_DATA_HOME");
  if (!x.empty()) return x;
  std::string home = getEnv("HOME");
  return home.empty() ? "" : home + "/.local/share";
}

bool isPlainDirectory(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Linux has no share modes: nothing holds a directory in place. The elevated instance on Linux is
// never started by another account (there is no elevation prompt), so the check is all.
Result<> pinDirectory(const std::string& path) {
  if (!isPlainDirectory(path)) return fail(format("%s is a link or no folder", path));
  return {};
}

bool samePathText(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

}  // namespace orvik::layout
