#include "app/startup.h"

#include <filesystem>

#include "app/core.h"
#include "app/driver_files.h"
#include "app/extract_windivert.h"
#include "app/instance.h"
#include "app/log_file.h"
#include "app/user_data_dir.h"
#include "layout/fs_path.h"
#include "app/ui_handler.h"
#include "app/ui_listener.h"
#include "app/ui_token.h"
#include "app/uninstall.h"
#include "app/update.h"
#include "app/version.h"
#include "base/log.h"
#include "sys/http_server.h"
#include "sys/shell.h"

namespace orvik::app {

namespace {

// The environment's functions, the system's where it leaves one empty.
bool isAdmin(StartupEnv& env) { return env.isAdmin ? env.isAdmin() : sys::isAdmin(); }
Result<> runElevated(StartupEnv& env, std::string_view program, std::string_view params) {
  return env.runElevated ? env.runElevated(program, params) : sys::runElevated(program, params);
}
bool startViaTask(StartupEnv& env) { return env.startViaTask ? env.startViaTask() : sys::startViaTask(); }
void openWindow(StartupEnv& env, std::string_view url) {
  if (env.openWindow) {
    env.openWindow(url);
  } else {
    openClientWindow(url);
  }
}
void msgBox(StartupEnv& env, std::string_view text) {
  if (env.msgBox) {
    env.msgBox(text);
  } else {
    sys::msgBox(text);
  }
}

Result<std::string> acceptDataDir(StartupEnv& env, std::string_view passed, bool hold) {
  return env.acceptDataDir ? env.acceptDataDir(passed, hold) : acceptUserDataDir(passed, UserDirSource::system(), hold);
}
void reopenLog(StartupEnv& env, const std::string& path) {
  if (env.reopenLog) {
    env.reopenLog(path);
  } else {
    (void)openLogFile(path);
  }
}

Result<std::string> carriedDriver(const std::string& exePath) {
  auto files = driverFiles();
#ifndef _WIN32
  // The Linux port carries no driver: its capture library sits beside the program.
  if (!files) return layout::dirName(exePath);
#else
  (void)exePath;
#endif
  if (!files) return fail(files.error());
  return extractWinDivert(*files);
}

InstanceEnv instanceEnv(StartupEnv& env) {
  InstanceEnv ie{env.clock};
  uint16_t port = env.port;
  ie.probe = env.probe ? env.probe : [port](std::chrono::milliseconds limit) { return portAnswers(port, limit); };
  ie.openWindow = [&env](std::string_view url) { openWindow(env, url); };
  ie.checkListener = env.checkListener ? env.checkListener : [port] { return checkUiListener(port); };
  ie.msgBox = [&env](std::string_view text) { msgBox(env, text); };
  return ie;
}

// The serving path: everything the elevated instance starts, in its order. Returns no instance
// when the start ends with a message.
std::unique_ptr<ServingInstance> serve(const std::string& exePath, const std::string& token, const CommandLine& cl,
                                       StartupEnv& env) {
  auto dir = env.prepareDriver ? env.prepareDriver(exePath) : carriedDriver(exePath);
  if (!dir) {
    msgBox(env, std::string(kErrPrepare) + dir.error().text());
    return nullptr;
  }
  (void)writeTokenFile(layout::tokenFile(), token);

  auto inst = std::make_unique<ServingInstance>();
  inst->token = token;
  inst->core = std::make_unique<Core>(env.loadSettings ? env.loadSettings() : loadSettings(), *dir, env.clock);
  Core& core = *inst->core;
  log::logf("Orvik Lane app %s started", kAppVersion);

  inst->server = std::make_unique<sys::HttpServer>(uiServerOptions(token));
  uiHandler(*inst->server, core, token);
  if (auto r = inst->server->Start(std::string(layout::kUiHost), env.port); !r) {
    msgBox(env, std::string(kErrPortTaken) + r.error().text());
    return nullptr;
  }

  auto loop = env.updateLoop;
  inst->updates = std::jthread([&core, exePath, token, loop](std::stop_token st) {
    if (loop) {
      loop(core, exePath, token, st);
    } else {
      updateLoop(core, exePath, token, st);
    }
  });

  const Settings stored = core.settings();
  const bool hasKey = !stored.Key.empty(), autoConnect = stored.AutoConnect;
  if (hasKey) {
    inst->refresh = std::jthread([&core] { (void)core.refreshConfig(); });
    if (autoConnect) {
      inst->autoConnect = std::jthread([&core](std::stop_token st) {
        if (!core.clock().sleepFor(kAutoConnectDelay, st)) return;
        (void)core.Connect();  // its error stays in the state report
      });
    }
  }
  if (!cl.noWindow) openWindow(env, uiUrl(token));
  return inst;
}

}  // namespace

ServingInstance::ServingInstance() = default;

ServingInstance::~ServingInstance() {
  // The tasks use the Core and the server's handlers use it too: both go before it.
  autoConnect = {};
  refresh = {};
  updates = {};
  server.reset();
}

std::string elevatedParams(std::string_view dataDir) {
  return "\"--data-dir=" + std::string(dataDir) + "\" --no-window";
}

std::string uninstallParams(std::string_view dataDir) { return "--uninstall \"--data-dir=" + std::string(dataDir) + "\""; }

void removeOldCopy(const std::string& exePath) {
  std::error_code ec;
  // Never the only copy of the program.
  if (!std::filesystem::exists(layout::fsPath(exePath), ec)) return;
  std::filesystem::remove(layout::fsPath(layout::oldCopy(exePath)), ec);
}

Started startClient(const std::string& exePath, const CommandLine& cl, StartupEnv& env) {
  if (cl.uninstall) {
    if (isAdmin(env)) {
      // Elevated by another account, the uninstall removes the starting user's data, not its own.
      // Not held: it is about to be removed.
      if (!cl.dataDir.empty()) {
        Result<std::string> dir = acceptDataDir(env, cl.dataDir, false);
        if (!dir) {
          log::logf("uninstall: the handed data directory %s is not removed: %s", cl.dataDir, dir.error().text());
        } else if (!dir->empty()) {
          layout::setHandedDataDir(*dir);
        }
      }
      if (env.uninstall) {
        env.uninstall(exePath);
      } else {
        uninstall(exePath);
      }
    } else {
      (void)runElevated(env, exePath, uninstallParams(layout::dataDir()));
    }
    return {};
  }

  InstanceEnv ie = instanceEnv(env);
  if (cl.waitPort) waitPortFree(ie);
  if (forwardToRunning(ie)) return {};

  if (isAdmin(env)) {
    std::string token = cl.token;
    if (!cl.dataDir.empty()) {
      // The user who started us handed over their data directory: another account may have
      // elevated us (an administrator's password), and the user's settings and token stay theirs.
      Result<std::string> dir = acceptDataDir(env, cl.dataDir, true);
      if (!dir) {
        log::logf("start: the handed data directory %s is not used: %s", cl.dataDir, dir.error().text());
        msgBox(env, std::string(kErrPrepare) + dir.error().text());
        return {1, nullptr};
      }
      if (!dir->empty()) {
        layout::setHandedDataDir(*dir);
        reopenLog(env, layout::logFile());
      }
      // The starter left its token in its ui.token; a token of the command line (an update's
      // restart) comes first.
      if (token.empty()) {
        if (Result<std::string> t = readHandedToken(layout::tokenFile())) token = *t;
      }
    }
    if (token.empty()) token = newToken();
    auto inst = serve(exePath, token, cl, env);
    if (!inst) return {1, nullptr};
    return {0, std::move(inst)};
  }

  std::string token = cl.token.empty() ? newToken() : cl.token;
  if (startViaTask(env) && waitForTaskInstance(ie)) return {};
  // The token goes over in this user's own ui.token (private to the user): a command line can
  // be read by other users' processes. Where the file cannot be written, the command line is the
  // only way left.
  const std::string dir = layout::dataDir();
  std::string params = elevatedParams(dir);
  if (!writeTokenFile(layout::tokenFile(), token)) params = "--token=" + token + " " + params;
  if (auto r = runElevated(env, exePath, params); !r) {
    msgBox(env, kErrNeedAdmin);
    return {1, nullptr};
  }
  (void)waitForElevatedInstance(ie, token);
  return {};
}

}  // namespace orvik::app
