#include "sys/shell.h"

#include <mutex>

#include "layout/layout.h"
#include "base/log.h"
#include "base/text.h"

namespace orvik::sys {

namespace {

std::mutex boxMu;  // guards boxFunc
BoxFunc boxFunc;

}  // namespace

int showBox(std::string_view text, std::string_view title, uint32_t flags) {
  BoxFunc f;
  {
    std::lock_guard lk(boxMu);
    f = boxFunc;
  }
  return f ? f(text, title, flags) : messageBox(text, title, flags);
}

void setBoxFunc(BoxFunc f) {
  std::lock_guard lk(boxMu);
  boxFunc = std::move(f);
}

void msgBox(std::string_view text) { showBox(text, kClientTitle, kBoxError); }
void infoBox(std::string_view text) { showBox(text, kClientTitle, kBoxInfo); }
bool confirmBox(std::string_view text) { return showBox(text, kClientTitle, kBoxConfirm) == kBoxYes; }

bool startViaTask(CommandRunner& runner) {
  RunResult r = runner.run(hiddenRun("schtasks", {"/Run", "/TN", std::string(layout::kStartTask)}));
  return r.status.has_value() && r.exitCode == 0;
}

Command urlHandler(std::string_view url, bool noConsole) {
  Command c = hiddenStart("rundll32", {"url.dll,FileProtocolHandler", std::string(url)});
  c.noConsole = noConsole;
  return c;
}

void openWindowWith(std::string_view url, const WindowOptions& opts, const std::vector<std::string>& candidates,
                    CommandRunner& runner) {
  for (const std::string& exe : candidates) {
    if (!fileExists(exe)) continue;
    Command c;
    c.program = exe;
    c.args = {"--app=" + std::string(url), opts.sizeArg, "--user-data-dir=" + opts.profileDir};
    for (std::string& a : platformWindowArgs()) c.args.push_back(std::move(a));
    c.wait = false;
    c.noConsole = false;
    c.show = true;
    if (runner.run(c).status.has_value()) return;
  }
  runner.run(urlHandler(url, opts.fallbackNoConsole));
}

void openWindow(std::string_view url, const WindowOptions& opts, CommandRunner& runner) {
  openWindowWith(url, opts, windowCandidates(), runner);
}

bool isWebUrl(std::string_view url) {
  if (!startsWithFold(url, "http://") && !startsWithFold(url, "https://")) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"') return false;
  }
  return true;
}

void openUserWindow(std::string_view url, const WindowOptions& opts, CommandRunner& runner) {
  if (!isAdmin()) {
    openWindow(url, opts, runner);
    return;
  }
  if (auto r = openWindowAsDesktopUser(url, opts.sizeArg); !r) log::logf("window: not opened: %s", r.error().text());
}

}  // namespace orvik::sys
