#include "app/uninstall.h"

#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <system_error>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "app/log_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "sys/remove_tree.h"
#include "sys/self.h"
#include "sys/shell.h"

namespace orvik::app {

namespace fs = std::filesystem;

namespace {

std::mutex dataMu;                          // guards userData
std::shared_ptr<sys::HeldDir> userData;    // set by the start of an elevated uninstall

void removeFile(const std::string& p) {
  std::error_code ec;
  fs::remove(layout::fsPath(p), ec);
}

// Both trees may hold links that a user planted; they go as links, never followed.
void removeTree(const std::string& p) {
  if (Result<> r = sys::removeTree(p); !r) log::logf("uninstall: %v", r.error());
}

sys::RunResult runHidden(sys::CommandRunner& r, std::vector<std::string> args, const char* tool) {
  return r.run(sys::hiddenRun(tool, std::move(args)));
}

}  // namespace

void setUninstallData(std::shared_ptr<sys::HeldDir> dir) {
  std::lock_guard lk(dataMu);
  userData = std::move(dir);
}

Result<sys::Command> selfRemoval(const std::string& programDir) {
  if (toLower(programDir).find(layout::kInstallDirMarker) == std::string::npos) {
    return fail(format("%s: not an Orvik Lane directory", programDir));
  }
  // cmd reads a double quote as the end of the quoted path and %...% as a variable even inside
  // the quotes, so such a directory is left alone rather than handed to rmdir.
  for (char c : programDir) {
    if (c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20) {
      return fail(format("%s: characters that cmd would interpret", programDir));
    }
  }
  sys::Command c;
  c.program = "cmd";
  c.rawLine = format("cmd /c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"%s\"", programDir);
  c.wait = false;
  return c;
}

void uninstall(const std::string& exePath) {
  UninstallEnv env;
  uninstall(exePath, env);
}

void uninstall(const std::string& exePath, UninstallEnv& env) {
  auto confirm = env.confirm ? env.confirm : [](std::string_view t) { return sys::confirmBox(t); };
  auto info = env.info ? env.info : [](std::string_view t) { sys::infoBox(t); };
  auto closeLog = env.closeLog ? env.closeLog : [] { closeLogFile(); };
  auto exit = env.exit ? env.exit : [](int code) { std::exit(code); };
  sys::CommandRunner& run = env.runner;
  const std::string image(layout::kImageName);

  // 1. Nothing changes unless the user agrees.
  if (!confirm(kUninstallQuestion)) return;
  // 2. Every other copy, the running instance with its tunnel and capture included.
  runHidden(run, {"/F", "/IM", image, "/FI", format("PID ne %d", env.pid ? env.pid : sys::selfPid())}, "taskkill");
  // 3. Both tasks.
  runHidden(run, {"/Delete", "/TN", std::string(layout::kStartTask), "/F"}, "schtasks");
  runHidden(run, {"/Delete", "/TN", std::string(layout::kLogonTask), "/F"}, "schtasks");
  // 4. Shortcuts.
  removeFile(layout::startMenuShortcut());
  removeFile(layout::desktopShortcut());
  // 5. The uninstall entry.
  runHidden(run, {"delete", std::string(layout::kUninstallKey), "/f"}, "reg");
  // 6. The driver service.
  runHidden(run, {"stop", std::string(layout::kDriverService)}, "sc");
  runHidden(run, {"delete", std::string(layout::kDriverService)}, "sc");
  // This process's own log is in the data removed next (the elevated one's in its state folder
  // under the shared program data, an unelevated one's in the user's folder): closed first.
  log::logf("uninstall: removing data");
  closeLog();
  // 7. Shared program data with the driver files.
  removeTree(layout::programDataDir());
  // 8. The per-user data.
  {
    std::lock_guard lk(dataMu);
    if (userData && userData->held()) {
      if (Result<> r = userData->removeHeld(); !r) log::logf("uninstall: %v", r.error());
    } else {
      log::logf("uninstall: the user's data directory is not known here and stays");
    }
  }
  // 9.
  info(kUninstallDone);
  // 10. The program directory goes after this process has ended.
  if (Result<sys::Command> c = selfRemoval(layout::dirName(exePath))) {
    run.run(*c);
  } else {
    log::logf("uninstall: directory kept: %v", c.error());
  }
  // 11.
  exit(0);
}

}  // namespace orvik::app
