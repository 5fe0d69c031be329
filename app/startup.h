// The client's start: every start ends in one of four roles (the uninstaller, a forwarder that
// only opens the running instance's window, the serving instance, or a starter that launches the
// elevated instance). main() gathers the process's facts, calls startClient and, when this
// process serves, blocks for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/cmdline.h"
#include "layout/layout.h"
#include "app/settings.h"
#include "app/user_data_dir.h"
#include "base/clock.h"
#include "base/error.h"

namespace orvik::sys {
class HttpServer;
}

namespace orvik::app {

class Core;

// What the user sees when a start cannot go on.
inline constexpr std::string_view kErrPrepare = "آمادهسازی اورویک لین انجام نشد: ";  // followed by the error
inline constexpr std::string_view kErrPortTaken = "پورت 127.0.0.1:51888 آزاد نیست: ";  // followed by the error
inline constexpr std::string_view kErrNeedAdmin = "اورویک لین برای کار کردن به دسترسی Administrator نیاز داره.";

inline constexpr auto kAutoConnectDelay = 2s;

// What the start talks to outside the process. An empty function means the system's.
struct StartupEnv {
  Clock& clock = Clock::real();      // the Core's clock and every start-up wait
  uint16_t port = layout::kUiPort;   // where the instance serves and is looked for
  std::function<bool()> isAdmin;
  std::function<Result<>(std::string_view program, std::string_view params)> runElevated;
  std::function<bool()> startViaTask;
  std::function<void(std::string_view url)> openWindow;  // default: the client's window
  std::function<void(std::string_view text)> msgBox;
  std::function<void(const std::string& exePath)> uninstall;
  // A connection try to the port within the limit; default: a real one to 127.0.0.1:port.
  std::function<bool(std::chrono::milliseconds limit)> probe;
  // Whether the port's listener is our installed program; default: checkUiListener(port).
  std::function<Result<>()> checkListener;
  // The directory the capture library is loaded from; default: the carried WinDivert files
  // extracted (on Linux, which carries none, the program's own directory).
  std::function<Result<std::string>(const std::string& exePath)> prepareDriver;
  std::function<Settings()> loadSettings;
  std::function<void(Core& core, const std::string& exePath, const std::string& token, std::stop_token st)> updateLoop;
  // Checks a handed-over data directory; default: acceptUserDataDir (the own account's, or the
  // session's account's).
  std::function<Result<UserData>(std::string_view passed)> acceptDataDir;
  // The own account, for an elevated start without a handed directory; default: ownUserData.
  std::function<Result<UserData>()> ownData;
  // Makes the state folder of the account served; default: prepareStateDir.
  std::function<Result<std::string>(std::string_view accountId)> prepareState;
  // This process's own account id, whose serving instance's ui.token a later start reads;
  // default: the process's token's.
  std::function<std::string()> ownAccountId;
  // Opens the log in the state folder; default: openLogFile there.
  std::function<void(const std::string& path)> reopenLog;
};

// The starter's parameter line for the elevated instance: its own data directory, in which it
// left its token (ui.token, private to the user, where no other user reads it as any process can
// read a command line), and no window (the starter opens it).
std::string elevatedParams(std::string_view dataDir);
// "--uninstall" with the same directory: the user's own data goes with the uninstall.
std::string uninstallParams(std::string_view dataDir);

// The serving instance's parts. In the client they live until the process ends; a test ends
// them by destroying the instance (tasks first, then the server, then the Core).
struct ServingInstance {
  ServingInstance();
  ~ServingInstance();
  ServingInstance(const ServingInstance&) = delete;
  ServingInstance& operator=(const ServingInstance&) = delete;

  std::string token;
  std::unique_ptr<Core> core;
  std::unique_ptr<sys::HttpServer> server;
  // The tasks, in their start order.
  std::jthread updates;
  std::jthread refresh;
  std::jthread autoConnect;
};

struct Started {
  int exitCode = 0;                            // what the process ends with when it does not serve
  std::unique_ptr<ServingInstance> instance;  // set when this process became the serving instance
};

// Removes <program file>.old, left by an update, when the program is the installed one; a
// failure is ignored. True when that copy was there: this start follows an update's swap.
bool removeOldCopy(const std::string& exePath);

// Runs the start for this command line. The log is open and the old copy removed by then.
Started startClient(const std::string& exePath, const CommandLine& cl, StartupEnv& env);

}  // namespace orvik::app
