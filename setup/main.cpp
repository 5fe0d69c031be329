// OrvikLane-Setup: the installer's process entry. Started with --worker it is the elevated copy
// that installs; otherwise it serves its page, opens the window and ends when the page is done.
#include <cstdio>
#include <cstdlib>

#include "setup/install.h"
#include "setup/page_install.h"
#include "setup/page_server.h"
#include "setup/page_text.h"
#include "setup/setup_shell.h"
#include "setup/worker.h"
#include "sys/self.h"
#include "sys/shell.h"

namespace orvik::setup {
namespace {

[[noreturn]] void end(int code) {
  // No static destructors: request tasks may still run.
  std::fflush(nullptr);
  std::_Exit(code);
}

int run(int argc, char** argv) {
  std::vector<std::string> args = sys::selfArgs(argc, argv);
  InstallEnv env = carriedEnv();
  if (isWorkerCall(args)) return runWorker(args, env);

  PageServer server(
      PageEnv{Clock::real(), sys::systemRunner(), pageHtml(), carriedIcon(),
              [&env](const options& o) { return install(o, env, Elevation::system()); }},
      pageToken());
  if (auto r = server.Start(); !r) {
    msgBox(std::string(kErrCannotStart) + r.error().text());
    return 1;
  }
  openWindow(server.windowUrl());
  server.watch();
  end(0);
}

}  // namespace
}  // namespace orvik::setup

int main(int argc, char** argv) {
  // Before anything can load a DLL by name: the installer runs from the Downloads folder.
  orvik::sys::restrictDllSearch();
  // Elevated (the worker, or an installer run as administrator), it follows no junction a user
  // made, where Windows has the mitigation.
  if (orvik::sys::isAdmin()) (void)orvik::sys::refuseUserRedirection();
  return orvik::setup::run(argc, argv);
}
