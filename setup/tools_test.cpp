#include "setup/tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "base/testing/testing.h"
#include "sys/command_recorder.h"

namespace orvik::setup {
namespace {

namespace fs = std::filesystem;

TEST(PsQuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"C:\\Program Files\\Orvik Lane", "'C:\\Program Files\\Orvik Lane'"},
      {"C:\\Users\\O'Brien\\Desktop", "'C:\\Users\\O''Brien\\Desktop'"},
      {"''", "''''''"},
      {"$env:x `n \"q\" ;", "'$env:x `n \"q\" ;'"},  // nothing else is special in single quotes
      // PowerShell also ends single-quoted strings at the typographic quotes.
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"\u2018\u201a\u201b", "'\u2018\u2018\u201a\u201a\u201b\u201b'"},
      {"\u201c", "'\u201c'"},  // a typographic double quote is not one of them
      {"مسیر", "'مسیر'"},
  };
  for (const Case& c : cases) EXPECT_EQ(psQuote(c.in), c.want) << c.in;
}

TEST(ShortcutTest, ScriptAndCommand) {
  sys::RecordingRunner rec;
  ASSERT_TRUE(shortcut(rec, "C:\\PD\\Orvik Lane.lnk", "C:\\O'x\\OrvikLane.exe", "C:\\O'x").has_value());
  std::vector<sys::Command> c = rec.commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].program, "powershell");
  EXPECT_EQ(c[0].capture, sys::Command::Capture::Combined);
  ASSERT_EQ(c[0].args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(c[0].args.begin(), c[0].args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_EQ(c[0].args[5],
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\PD\\Orvik Lane.lnk');"
            "$s.TargetPath='C:\\O''x\\OrvikLane.exe';$s.WorkingDirectory='C:\\O''x';"
            "$s.IconLocation='C:\\O''x\\OrvikLane.exe,0';$s.Description='Orvik Lane';$s.Save()");

  sys::RecordingRunner bad([](const sys::Command&) { return sys::failedRun(1, "\r\n  Exception calling Save  \r\n"); });
  Result<> r = shortcut(bad, "l", "t", "w");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "shortcut: exit status 1 Exception calling Save");
}

TEST(RegSetTest, Command) {
  sys::RecordingRunner rec;
  regSet(rec, "UninstallString", "REG_SZ", "\"C:\\Program Files\\Orvik Lane\\OrvikLane.exe\" --uninstall");
  EXPECT_EQ(rec.lines().at(0),
            "reg add HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane /v UninstallString "
            "/t REG_SZ /d \"\\\"C:\\Program Files\\Orvik Lane\\OrvikLane.exe\\\" --uninstall\" /f");
}

TEST(InstalledVersionTest, FromRecordedOutputs) {
  struct Case {
    sys::RunResult answer;
    std::string want;
  } cases[] = {
      {{{}, 0,
        "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane\r\n"
        "    DisplayVersion    REG_SZ    1.6.0\r\n\r\n"},
       "1.6.0"},
      {{{}, 0, "\tDisplayVersion\tREG_SZ\t1.5.2\n"}, "1.5.2"},
      {{{}, 0, "    DisplayVersion    REG_SZ\r\n    DisplayVersion    REG_SZ    2.0.0\r\n"}, "2.0.0"},  // two fields: skipped
      {{{}, 0, "    displayversion    REG_SZ    1.0.0\r\n"}, ""},                                      // exact match only
      {{{}, 0, "    DisplayVersionX    REG_SZ    1.0.0\r\n"}, ""},
      {{{}, 0, ""}, ""},
      {sys::failedRun(1, "ERROR: The system was unable to find the specified registry key or value.\r\n"), ""},
  };
  for (const Case& c : cases) {
    sys::RecordingRunner rec([&](const sys::Command&) { return c.answer; });
    EXPECT_EQ(installedVersion(rec), c.want) << c.answer.output;
    EXPECT_EQ(rec.lines().at(0), "reg query HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane /v DisplayVersion");
    EXPECT_EQ(rec.commands().at(0).capture, sys::Command::Capture::Stdout);
  }
}

#ifdef _WIN32
// Wine's own reg: the value written by regSet reads back, and a missing key reads as "".
TEST(InstalledVersionTest, ThroughTheRegistry) {
  sys::CommandRunner& run = sys::systemRunner();
  run.run(sys::hiddenRun("reg", {"delete", std::string(layout::kUninstallKey), "/f"}));
  EXPECT_EQ(installedVersion(run), "");
  regSet(run, "DisplayVersion", "REG_SZ", "1.6.0");
  EXPECT_EQ(installedVersion(run), "1.6.0");
  run.run(sys::hiddenRun("reg", {"delete", std::string(layout::kUninstallKey), "/f"}));
  EXPECT_EQ(installedVersion(run), "");
}
#endif

}  // namespace
}  // namespace orvik::setup
