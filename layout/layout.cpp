#include "layout/layout.h"

#include <mutex>

#include "base/format.h"
#include "layout/platform.h"

namespace orvik::layout {

namespace {

std::string envOr(std::string_view name, std::string fallback) {
  std::string v = getEnv(name);
  return v.empty() ? fallback : v;
}

std::mutex rootMu;     // guards machineRoot
std::string machineRoot;  // "" unless a test set one

std::mutex handedMu;     // guards handedDir and stateDir
std::string handedDir;   // "" unless the start accepted a handed-over data directory
std::string stateFolder;  // "" unless the serving instance made its state folder

std::string belowRoot(const std::string& root, MachineFolder f) {
  switch (f) {
    case MachineFolder::ProgramFiles: return join(root, "pf");
    case MachineFolder::ProgramFilesX86: return join(root, "pf86");
    case MachineFolder::ProgramData: return join(root, "pd");
    case MachineFolder::CommonPrograms: {
      std::string p = join(root, "pd");
      for (std::string_view part : {"Microsoft", "Windows", "Start Menu", "Programs"}) p = join(p, part);
      return p;
    }
    case MachineFolder::PublicDesktop: return join(join(root, "pub"), "Desktop");
  }
  return root;
}

}  // namespace

std::string machineFolder(MachineFolder f) {
  {
    std::lock_guard lk(rootMu);
    if (!machineRoot.empty()) return belowRoot(machineRoot, f);
  }
  return systemFolder(f);
}

void setMachineRoot(std::string root) {
  std::lock_guard lk(rootMu);
  machineRoot = std::move(root);
}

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

std::string installDir() { return join(machineFolder(MachineFolder::ProgramFiles), kInstallDirName); }
std::string programFile() { return join(installDir(), kProgramFileName); }
std::string iconFile() { return join(installDir(), kIconFileName); }
std::string newCopy(std::string_view exe) { return std::string(exe) + ".new"; }
std::string oldCopy(std::string_view exe) { return std::string(exe) + ".old"; }

void setHandedDataDir(std::string dir) {
  std::lock_guard lk(handedMu);
  handedDir = std::move(dir);
}

std::string handedDataDir() {
  std::lock_guard lk(handedMu);
  return handedDir;
}

std::string dataDirPath() {
  if (std::string h = handedDataDir(); !h.empty()) return h;
  std::string base = envOr("LOCALAPPDATA", defaultLocalAppData());
  if (base.empty()) base = tempDir();
  return join(base, kDataDirName);
}

std::string dataDir() {
  std::string d = dataDirPath();
  makeDirs(d, 0700);
  return d;
}

void setStateDir(std::string dir) {
  std::lock_guard lk(handedMu);
  stateFolder = std::move(dir);
}

std::string stateDir() {
  std::lock_guard lk(handedMu);
  return stateFolder;
}

namespace {
std::string stateOrDataDir() {
  std::string s = stateDir();
  return s.empty() ? dataDir() : s;
}
}  // namespace

std::string settingsFile() { return join(stateOrDataDir(), "settings.json"); }
std::string logFile() { return join(stateOrDataDir(), "app.log"); }
std::string tokenFile() { return join(stateOrDataDir(), "ui.token"); }
std::string windowProfileDir() { return join(dataDir(), "window"); }

std::string programDataDir() { return join(machineFolder(MachineFolder::ProgramData), kDataDirName); }
std::string driverDir() { return join(programDataDir(), "windivert"); }
std::string usersDir() { return join(programDataDir(), "users"); }
std::string stateDirOf(std::string_view accountId) { return join(usersDir(), accountId); }

std::string startMenuShortcut() { return join(machineFolder(MachineFolder::CommonPrograms), kShortcutName); }
std::string desktopShortcut() { return join(machineFolder(MachineFolder::PublicDesktop), kShortcutName); }

std::string taskDir() { return join(programDataDir(), "tasks"); }
std::string taskFile(int64_t n) { return join(taskDir(), format("orviklane-task-%d.xml", n)); }
std::string setupWindowProfileDir() { return join(tempDir(), "orviklane-setup-window"); }

}  // namespace orvik::layout
