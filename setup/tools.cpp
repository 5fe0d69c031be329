#include "setup/tools.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "base/format.h"
#include "base/text.h"
#include "setup/task_xml.h"
#include "setup/write_file.h"
#include "sys/new_file.h"
#include "sys/protected_dir.h"

namespace orvik::setup {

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

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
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

// PowerShell ends a single-quoted string at any of its four single quotation marks, the
// typographic ones (U+2018..U+201B) included, so each of them is doubled as well.
std::string psQuote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view q = text.substr(i, 3);
      out += q;
      out += q;
      i += 2;
      continue;
    }
    out += c;
  }
  out += "'";
  return out;
}

std::string shortcutScript(std::string_view link, std::string_view target, std::string_view workDir) {
  return format(
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(%s);$s.TargetPath=%s;$s.WorkingDirectory=%s;"
      "$s.IconLocation=%s;$s.Description='Orvik Lane';$s.Save()",
      psQuote(link), psQuote(target), psQuote(workDir), psQuote(std::string(target) + ",0"));
}

Result<> shortcut(sys::CommandRunner& runner, std::string_view link, std::string_view target, std::string_view workDir) {
  sys::RunResult r = runner.run(sys::hiddenRun(
      "powershell",
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", shortcutScript(link, target, workDir)},
      sys::Command::Capture::Combined));
  if (!r.status) return fail(errorf("shortcut: %v %s", r.status.error(), trimSpace(r.output)));
  return {};
}

void regSet(sys::CommandRunner& runner, std::string_view name, std::string_view type, std::string_view data) {
  runner.run(sys::hiddenRun("reg", {"add", std::string(layout::kUninstallKey), "/v", std::string(name), "/t",
                                    std::string(type), "/d", std::string(data), "/f"}));
}

std::string parseDisplayVersion(std::string_view output) {
  for (std::string_view line : split(output, '\n')) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() >= 3 && f[0] == "DisplayVersion") return std::string(f.back());
  }
  return "";
}

std::string installedVersion(sys::CommandRunner& runner) {
  sys::RunResult r = runner.run(sys::hiddenRun("reg", {"query", std::string(layout::kUninstallKey), "/v", "DisplayVersion"},
                                               sys::Command::Capture::Stdout));
  if (!r.status) return "";
  return parseDisplayVersion(r.output);
}

}  // namespace orvik::setup
