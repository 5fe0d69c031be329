// OrvikLane: the client's process entry.
//
// Every start goes through the same steps and ends in one of four roles: the uninstaller, a
// forwarder that only opens the running instance's window, the serving instance (elevated: it owns
// the UI port, the Core and the update task), or a starter that launches the elevated instance.
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/cmdline.h"
#include "app/core.h"
#include "app/driver_files.h"
#include "app/extract_windivert.h"
#include "app/instance.h"
#include "app/layout/fs_path.h"
#include "app/log_file.h"
#include "app/settings.h"
#include "app/ui_handler.h"
#include "app/ui_token.h"
#include "app/uninstall.h"
#include "app/update.h"
#include "app/version.h"
#include "base/format.h"
#include "base/log.h"
#include "sys/http_server.h"
#include "sys/self.h"
#include "sys/shell.h"

namespace orvik::app {
namespace {

constexpr uint16_t kUiPort = 51888;
constexpr auto kAutoConnectDelay = 2s;
constexpr const char* kErrPrepare = "آمادهسازی اورویک لین انجام نشد: ";
constexpr const char* kErrPortTaken = "پورت 127.0.0.1:51888 آزاد نیست: ";
constexpr const char* kErrNeedAdmin = "اورویک لین برای کار کردن به دسترسی Administrator نیاز داره.";

std::string dirOf(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? std::string(".") : path.substr(0, at);
}

std::string dataFile(std::string_view name) {
  return dataDir() + std::string(1, layout::kSep) + std::string(name);
}

// The directory that holds the capture library the engine loads.
Result<std::string> prepareDriver(const std::string& exePath) {
  auto files = driverFiles();
#ifndef _WIN32
  // The Linux port carries no driver: its capture library sits beside the program.
  if (!files) return dirOf(exePath);
#else
  (void)exePath;
#endif
  if (!files) return fail(files.error());
  return extractWinDivert(*files);
}

[[noreturn]] void serve(const std::string& exePath, const std::string& token, const CommandLine& cl) {
  auto dir = prepareDriver(exePath);
  if (!dir) {
    sys::msgBox(std::string(kErrPrepare) + dir.error().text());
    std::exit(1);
  }
  (void)writeTokenFile(dataFile("ui.token"), token);

  static Core core(loadSettings(), *dir);
  log::logf("Orvik Lane app %s started", kAppVersion);

  static sys::HttpServer server(sys::HttpServerOptions{.headerTimeout = 5s});
  uiHandler(server, core, token);
  if (auto r = server.Start("127.0.0.1", kUiPort); !r) {
    sys::msgBox(std::string(kErrPortTaken) + r.error().text());
    std::exit(1);
  }

  static std::jthread updates([exePath, token](std::stop_token st) { updateLoop(core, exePath, token, st); });

  bool hasKey, autoConnect;
  {
    std::lock_guard lk(core.mu);
    hasKey = !core.set.Key.empty();
    autoConnect = core.set.AutoConnect;
  }
  if (hasKey) {
    std::thread([] { (void)core.refreshConfig(); }).detach();
    if (autoConnect) {
      std::thread([] {
        core.clock().sleepFor(kAutoConnectDelay);
        (void)core.Connect();  // its error stays in the state report
      }).detach();
    }
  }
  if (!cl.noWindow) openClientWindow(uiUrl(token));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

int run(int argc, char** argv) {
  const std::string exePath = sys::selfPath();
  std::error_code ec;
  std::filesystem::remove(layout::fsPath(exePath + ".old"), ec);  // left by an update

  (void)openLogFile(dataFile("app.log"));

  auto args = sys::selfArgs(argc, argv);
  CommandLine cl = parseCommandLine(args);
  if (cl.uninstall) {
    if (sys::isAdmin()) {
      uninstall(exePath);
    } else {
      (void)sys::runElevated(exePath, "--uninstall");
    }
    return 0;
  }

  InstanceEnv env = defaultInstanceEnv();
  if (cl.waitPort) waitPortFree(env);
  if (forwardToRunning(env)) return 0;

  std::string token = cl.token.empty() ? newToken() : cl.token;
  if (sys::isAdmin()) serve(exePath, token, cl);

  if (sys::startViaTask() && waitForTaskInstance(env)) return 0;
  if (auto r = sys::runElevated(exePath, "--token=" + token + " --no-window"); !r) {
    sys::msgBox(kErrNeedAdmin);
    return 1;
  }
  waitForElevatedInstance(env, token);
  return 0;
}

}  // namespace
}  // namespace orvik::app

int main(int argc, char** argv) { return orvik::app::run(argc, argv); }
