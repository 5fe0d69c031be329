// OrvikLane: the client's process entry. The roles and their start-up live in app/startup.h;
// this file only gathers the process's own facts and, while it serves, keeps the process alive.
#include <chrono>
#include <thread>

#include "app/cmdline.h"
#include "layout/layout.h"
#include "app/log_file.h"
#include "app/startup.h"
#include "app/state_dir.h"
#include "sys/account.h"
#include "sys/self.h"
#include "sys/shell.h"
#include "tasks/scheduler.h"

int main(int argc, char** argv) {
  using namespace orvik;
  // Before anything can load a DLL by name: only the system folder's.
  sys::restrictDllSearch();
  // Elevated, it follows no junction a user made (where Windows has the mitigation).
  const bool elevated = sys::isAdmin();
  if (elevated) (void)sys::refuseUserRedirection();
  // The program file itself, resolved once: an update swaps and restarts it, never the way it
  // was started by.
  const std::string exePath = sys::selfFinalPath();
  const bool afterUpdate = app::removeOldCopy(exePath);
  // An unelevated start logs in its own data directory; an elevated one in its own account's
  // protected state folder (made, or taken back, first), never in a folder the user can change.
  // A serving instance for another account moves the log to that account's (app/startup.cpp).
  if (!elevated) {
    (void)app::openLogFile(layout::logFile());
  } else if (Result<sys::Account> me = sys::processAccount(); me && app::prepareStateDir(me->id)) {
    (void)app::openLogFile(layout::logFile());
  }
  // The tasks of an older installer start the client below normal priority: after an update,
  // the tasks that exist get the current definition (the installer's, for the same user).
  if (elevated && afterUpdate) (void)tasks::renewTasks(sys::systemRunner(), exePath);

  auto args = sys::selfArgs(argc, argv);
  app::CommandLine cl = app::parseCommandLine(args);
  app::StartupEnv env;
  app::Started started = app::startClient(exePath, cl, env);
  if (!started.instance) return started.exitCode;
  // The process ends through the UI's quit route, an update restart, an uninstall or Windows.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
