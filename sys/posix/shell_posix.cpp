// The Linux port: euid 0 is Administrator, a box is a log line and a line on standard error (a
// question is asked on the terminal when there is one), the window is Chromium's --app mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "base/text.h"
#include "sys/shell.h"

namespace orvik::sys {

bool isAdmin() { return ::geteuid() == 0; }

int messageBox(std::string_view text, std::string_view title, uint32_t flags) {
  log::logf("%s: %s", title, text);
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
  if ((flags & 0xF) != (kBoxConfirm & 0xF) || !::isatty(0)) return 0;
  std::fprintf(stderr, "[y/N] ");
  std::string answer;
  std::getline(std::cin, answer);
  return equalFold(trimSpace(answer), "y") || equalFold(trimSpace(answer), "yes") ? kBoxYes : 7;
}

Result<> runElevated(std::string_view, std::string_view) {
  return fail("ShellExecute: elevation is not available on this system");
}

Result<uint32_t> runElevatedWait(std::string_view) {
  return fail("ShellExecuteEx: elevation is not available on this system");
}

std::vector<std::string> windowCandidates() {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  for (std::string_view name : {"chromium", "chromium-browser"}) {
    for (std::string_view dir : split(path ? path : "", ':')) {
      if (dir.empty()) continue;
      std::string p = std::string(dir) + "/" + std::string(name);
      if (::access(p.c_str(), X_OK) == 0) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> platformWindowArgs() {
  if (::geteuid() == 0) return {"--no-sandbox"};
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orvik::sys
