#include "app/ui_listener.h"

#include <filesystem>

#include "base/format.h"
#include "base/text.h"
#include "layout/fs_path.h"
#include "layout/layout.h"
#include "sys/listener_owner.h"

namespace orvik::app {

namespace {

bool samePath(const std::string& running, const std::string& program) {
#ifdef _WIN32
  return equalFold(running, program);
#else
  // The link of a running program names its real path.
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(layout::fsPath(program), ec);
  return running == (ec ? program : real.string());
#endif
}

}  // namespace

Result<> checkUiListener(uint16_t port, const std::string& program) {
  auto pids = sys::tcpListeners(port);
  if (!pids) return fail(errorf("who listens is unknown: %w", pids.error()));
  if (pids->empty()) return fail("no program listens");
  for (uint32_t pid : *pids) {
    // Process 0 owns no socket: a table that says so does not know the owner.
    if (pid == 0) return fail("the listener's process is not known");
    auto path = sys::processImagePath(pid);
    if (!path) return fail(errorf("process %d: %w", static_cast<int64_t>(pid), path.error()));
    if (!samePath(*path, program)) return fail(format("%s (process %d)", *path, static_cast<int64_t>(pid)));
  }
  return {};
}

Result<> checkUiListener(uint16_t port) { return checkUiListener(port, layout::programFile()); }

}  // namespace orvik::app
