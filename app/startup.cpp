#include "app/startup.h"

#include <filesystem>

#include "app/core.h"
#include "app/driver_files.h"
#include "app/extract_windivert.h"
#include "app/instance.h"
#include "app/log_file.h"
#include "app/state_dir.h"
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
#include "sys/thread_priority.h"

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
  log::logf("%s", text);  // the box may go unseen (no desktop): the log keeps it
  if (env.msgBox) {
    env.msgBox(text);
  } else {
    sys::msgBox(text);
  }
}

Result<UserData> acceptDataDir(StartupEnv& env, std::string_view passed) {
  return env.acceptDataDir ? env.acceptDataDir(passed) : acceptUserDataDir(passed);
}
Result<UserData> ownData(StartupEnv& env) { return env.ownData ? env.ownData() : ownUserData(); }
Result<std::string> prepareState(StartupEnv& env, std::string_view accountId) {
  return env.prepareState ? env.prepareState(accountId) : prepareStateDir(accountId);
}
std::string ownAccountId(StartupEnv& env) {
  if (env.ownAccountId) return env.ownAccountId();
  Result<sys::Account> a = sys::processAccount();
  return a ? a->id : "";
}
// The account whose data this start keeps: the handed directory's, else the own one.
Result<UserData> servedUser(StartupEnv& env, const CommandLine& cl) {
  return cl.dataDir.empty() ? ownData(env) : acceptDataDir(env, cl.dataDir);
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
  // The serving instance's token, in its state folder for this account.
  ie.readToken = [&env] { return readTokenFile(servedTokenFile(ownAccountId(env))); };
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
  (void)writeServedToken(layout::tokenFile(), token);

  // Started below normal by a task of an older install: back to normal before any task starts.
  if (sys::raiseProcessPriorityToNormal()) log::logf("priority: raised to normal");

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

bool removeOldCopy(const std::string& exePath) {
  // Only beside the installed program: elsewhere the name may be a user's to choose.
  if (!checkInstalledProgram(exePath)) return false;
  std::error_code ec;
  // Never the only copy of the program.
  if (!std::filesystem::exists(layout::fsPath(exePath), ec)) return false;
  const auto old = layout::fsPath(layout::oldCopy(exePath));
  const bool there = std::filesystem::exists(std::filesystem::symlink_status(old, ec));
  std::filesystem::remove(old, ec);
  return there;
}

Started startClient(const std::string& exePath, const CommandLine& cl, StartupEnv& env) {
  if (cl.uninstall) {
    if (isAdmin(env)) {
      // The data directory that goes with the uninstall: the one the starter handed over (elevated
      // by another account, the user's, not the administrator's own), removed through the held
      // folder above it.
      Result<UserData> user = servedUser(env, cl);
      if (!user) {
        log::logf("uninstall: the data directory %s is not removed: %s", cl.dataDir, user.error().text());
      } else {
        if (!user->own) layout::setHandedDataDir(user->dir);
        setUninstallData(user->held);
      }
      if (env.uninstall) {
        env.uninstall(exePath);
      } else {
        uninstall(exePath);
      }
      setUninstallData(nullptr);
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
    // Whose instance this is: the own account's, or the user's whose start handed over their
    // data directory (another account may have elevated us with an administrator's password).
    Result<UserData> user = servedUser(env, cl);
    if (!user) {
      log::logf("start: the handed data directory %s is not used: %s", cl.dataDir, user.error().text());
      msgBox(env, std::string(kErrPrepare) + user.error().text());
      return {1, nullptr};
    }
    if (!user->own) layout::setHandedDataDir(user->dir);
    // Settings, log and token live in the protected state folder of that account, never in the
    // user's profile, which the user's processes can turn into links.
    if (Result<std::string> state = prepareState(env, user->accountId); !state) {
      msgBox(env, std::string(kErrPrepare) + state.error().text());
      return {1, nullptr};
    }
    reopenLog(env, layout::logFile());
    if (user->held) {
      (void)migrateSettings(*user->held);
      // The starter left its token in its ui.token; a token of the command line (an update's
      // restart) comes first.
      if (token.empty() && !cl.dataDir.empty()) {
        if (Result<std::string> t = readHandedToken(*user->held)) token = *t;
      }
    }
    user->held.reset();  // nothing more is read in the user's folder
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
