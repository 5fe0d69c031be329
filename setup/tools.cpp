#include "setup/tools.h"

#include <filesystem>
#include <system_error>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "base/format.h"
#include "base/text.h"

namespace orvik::setup {

namespace {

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
