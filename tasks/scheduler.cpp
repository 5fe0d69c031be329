#include "tasks/scheduler.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf.h"
#include "layout/fs_path.h"
#include "layout/layout.h"
#include "sys/new_file.h"
#include "sys/protected_dir.h"

namespace orvik::tasks {

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Removes the file when the scope ends, on every way out.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(layout::fsPath(path), ec);
  }
};

// schtasks prints the definition in UTF-16 where it writes to a file, in the console's narrow
// text to a pipe: both are read, the narrow one only where it is plain UTF-8.
std::string definitionText(std::string_view out) {
  bool wide = out.size() >= 2 && ((out[0] == '\xFF' && out[1] == '\xFE') || (out[0] != '\0' && out[1] == '\0'));
  if (!wide) return std::string(out);
  if (out[0] == '\xFF') out.remove_prefix(2);
  std::u16string w;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    w.push_back(static_cast<char16_t>(static_cast<uint8_t>(out[i]) | static_cast<uint8_t>(out[i + 1]) << 8));
  }
  return fromUtf16(w);
}

// The text between <tag> and </tag> in `in`, or none.
std::optional<std::string_view> element(std::string_view in, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = in.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = in.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return in.substr(a, b - a);
}

// The five named entities decoded; any other reference (or a stray "&") makes it unreadable.
std::optional<std::string> unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool known = false;
    for (const auto& [name, c] : kEntities) {
      if (text.substr(i, name.size()) == name) {
        out += c;
        i += name.size();
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

}  // namespace

Result<> createTask(sys::CommandRunner& runner, std::string_view name, std::string_view exe, std::string_view user,
                    bool logon, RunLevel level) {
  // Written where only Administrators can write: between the write and schtasks, a process of
  // the user could otherwise change what the no-prompt task starts.
  const std::pair<std::string, sys::DirAccess> dirs[] = {{layout::programDataDir(), sys::DirAccess::UsersReadExecute},
                                                        {layout::taskDir(), sys::DirAccess::AdminsOnly}};
  for (const auto& [dir, access] : dirs) {
    if (Result<> made = sys::makeProtectedDir(dir, access); !made) return fail(errorf("task folder: %w", made.error()));
  }
  std::string path = layout::taskFile(nowNanos());
  if (Result<> w = sys::writeNewFile(path, taskXML(exe, user, logon, level)); !w) return fail(w.error());
  RemoveOnExit cleanup{path};
  sys::RunResult r = runner.run(
      sys::hiddenRun("schtasks", {"/Create", "/TN", std::string(name), "/XML", path, "/F"}, sys::Command::Capture::Combined));
  if (!r.status) return fail(errorf("schtasks: %v %s", r.status.error(), trimSpace(r.output)));
  return {};
}

std::optional<TaskPrincipal> parsePrincipal(std::string_view xml) {
  const std::string text = definitionText(xml);
  std::optional<std::string_view> principals = element(text, "Principals");
  if (!principals) return std::nullopt;
  // The principal element carries an id attribute: its content runs from the first ">" after it.
  size_t a = principals->find("<Principal");
  size_t b = principals->find("</Principal>");
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) return std::nullopt;
  std::string_view principal = principals->substr(a, b - a);
  std::optional<std::string_view> id = element(principal, "UserId");
  if (!id) return std::nullopt;
  std::optional<std::string> user = unescape(trimSpace(*id));
  // A name the narrow output mangled is no one's: better no task rewritten than one for a stranger.
  if (!user || user->empty() || fromUtf16(toUtf16(*user)) != *user) return std::nullopt;
  TaskPrincipal p{*user};
  // Task Scheduler's default, where the definition names none.
  std::optional<std::string_view> level = element(principal, "RunLevel");
  p.level = level && trimSpace(*level) == "HighestAvailable" ? RunLevel::HighestAvailable : RunLevel::LeastPrivilege;
  return p;
}

int renewTasks(sys::CommandRunner& runner, std::string_view exe) {
  int renewed = 0;
  for (std::string_view name : {layout::kStartTask, layout::kLogonTask}) {
    sys::RunResult q = runner.run(
        sys::hiddenRun("schtasks", {"/Query", "/TN", std::string(name), "/XML"}, sys::Command::Capture::Stdout));
    // Not there (the installer made no such task, or the player removed it): nothing is added.
    if (!q.status) continue;
    std::optional<TaskPrincipal> p = parsePrincipal(q.output);
    if (!p) {
      log::logf("tasks: %s kept as it is: its user could not be read", name);
      continue;
    }
    if (Result<> r = createTask(runner, name, exe, p->user, name == layout::kLogonTask, p->level); !r) {
      log::logf("tasks: %s not registered again: %v", name, r.error());
      continue;
    }
    log::logf("tasks: %s registered again for %s", name, p->user);
    renewed++;
  }
  return renewed;
}

}  // namespace orvik::tasks
