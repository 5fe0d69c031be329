#include "layout/layout.h"

#include "layout/platform.h"
#include "base/format.h"

namespace orvik::layout {

namespace {

std::string envOr(std::string_view name, std::string fallback) {
  std::string v = getEnv(name);
  return v.empty() ? fallback : v;
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += kSep;
  out += b;
  return out;
}

std::string dirName(std::string_view path) {
  size_t i = path.find_last_of("/\\");
  return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i));
}

std::string tempDir() { return systemTempDir(); }

std::string installDir() { return join(envOr("ProgramFiles", defaultProgramFiles()), kInstallDirName); }
std::string programFile() { return join(installDir(), kProgramFileName); }
std::string iconFile() { return join(installDir(), kIconFileName); }
std::string newCopy(std::string_view exe) { return std::string(exe) + ".new"; }
std::string oldCopy(std::string_view exe) { return std::string(exe) + ".old"; }

std::string dataDirPath() {
  std::string base = envOr("LOCALAPPDATA", defaultLocalAppData());
  if (base.empty()) base = tempDir();
  return join(base, kDataDirName);
}

std::string dataDir() {
  std::string d = dataDirPath();
  makeDirs(d, 0700);
  return d;
}

std::string settingsFile() { return join(dataDir(), "settings.json"); }
std::string logFile() { return join(dataDir(), "app.log"); }
std::string tokenFile() { return join(dataDir(), "ui.token"); }
std::string windowProfileDir() { return join(dataDir(), "window"); }

std::string programDataDir() { return join(envOr("ProgramData", defaultProgramData()), kDataDirName); }
std::string driverDir() { return join(programDataDir(), "windivert"); }

std::string startMenuShortcut() {
  std::string p = envOr("ProgramData", defaultProgramData());
  for (std::string_view part : {"Microsoft", "Windows", "Start Menu", "Programs"}) p = join(p, part);
  return join(p, kShortcutName);
}

// An empty PUBLIC is used as it is on Windows (the path then begins with the separator).
std::string desktopShortcut() { return join(join(envOr("PUBLIC", defaultPublic()), "Desktop"), kShortcutName); }

std::string taskFile(int64_t n) { return join(tempDir(), format("orviklane-task-%d.xml", n)); }
std::string setupResultFile(int64_t n) { return join(tempDir(), format("orviklane-setup-%d.txt", n)); }
std::string setupWindowProfileDir() { return join(tempDir(), "orviklane-setup-window"); }

}  // namespace orvik::layout
