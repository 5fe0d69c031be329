#include "sys/command.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "sys/command_recorder.h"

namespace orvik::sys {
namespace {

TEST(CommandTest, QuotesArgumentsForTheWindowsParser) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"schtasks", "schtasks"},
      {"", "\"\""},
      {"OrvikLane Startup", "\"OrvikLane Startup\""},
      {"PID ne 4242", "\"PID ne 4242\""},
      {"C:\\Program Files\\Orvik Lane", "\"C:\\Program Files\\Orvik Lane\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},    // a closing backslash doubled
      {"\"C:\\x y\\a.exe\" --uninstall", "\"\\\"C:\\x y\\a.exe\\\" --uninstall\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                          // backslashes before a quote
      {"C:\\plain\\path", "C:\\plain\\path"},                      // no quote, no doubling
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
}

TEST(CommandTest, RawLineIsHandedOverUnchanged) {
  Command c;
  c.program = "cmd";
  c.rawLine = "cmd /c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"C:\\Program Files\\Orvik Lane\"";
  c.args = {"ignored"};
  EXPECT_EQ(windowsCommandLine(c), c.rawLine);
  EXPECT_EQ(windowsCommandLine(hiddenRun("taskkill", {"/F", "/IM", "OrvikLane.exe", "/FI", "PID ne 7"})),
            "taskkill /F /IM OrvikLane.exe /FI \"PID ne 7\"");
}

#ifdef _WIN32
// What the child sees: CommandLineToArgvW gives every argument back unchanged.
TEST(CommandTest, QuotedArgumentsSurviveTheWindowsParser) {
  using Fn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  ASSERT_NE(shell, nullptr);
  auto parse = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")));
  ASSERT_NE(parse, nullptr);
  std::vector<std::string> args = {"", "a b", "tail\\", "q\"uote", "x\\\\\"y", "C:\\Program Files\\Orvik Lane\\"};
  std::string line = windowsCommandLine(hiddenRun("prog", args));
  std::wstring wline(line.begin(), line.end());
  int n = 0;
  LPWSTR* argv = parse(wline.c_str(), &n);
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1);
  for (size_t i = 0; i < args.size(); i++) {
    std::wstring w(argv[i + 1]);
    EXPECT_EQ(std::string(w.begin(), w.end()), args[i]);
  }
  LocalFree(argv);
}
#endif

Command outputAndError(Command::Capture capture) {
  Command c;
#ifdef _WIN32
  c.program = "cmd";
  c.rawLine = "cmd /c echo out& echo err 1>&2& exit /b 3";
#else
  c.program = "sh";
  c.args = {"-c", "echo out; echo err >&2; exit 3"};
#endif
  c.capture = capture;
  return c;
}

std::string squash(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != ' ') out += c;
  return out;
}

TEST(CommandTest, SystemRunnerCapturesAsAsked) {
  RunResult both = systemRunner().run(outputAndError(Command::Capture::Combined));
  ASSERT_FALSE(both.status.has_value());
  EXPECT_EQ(both.status.error().text(), "exit status 3");
  EXPECT_EQ(both.exitCode, 3);
  EXPECT_EQ(squash(both.output), "out\nerr\n");

  RunResult out = systemRunner().run(outputAndError(Command::Capture::Stdout));
  EXPECT_EQ(out.exitCode, 3);
  EXPECT_EQ(squash(out.output), "out\n");

  RunResult none = systemRunner().run(outputAndError(Command::Capture::None));
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_EQ(none.output, "");
}

TEST(CommandTest, SystemRunnerReportsSuccessAndMissingPrograms) {
#ifdef _WIN32
  Command ok;
  ok.program = "cmd";
  ok.rawLine = "cmd /c exit /b 0";
#else
  Command ok = hiddenRun("true", {});
#endif
  RunResult r = systemRunner().run(ok);
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.exitCode, 0);

  RunResult missing = systemRunner().run(hiddenRun("no-such-tool-orvik", {}));
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_NE(missing.status.error().text().find("no-such-tool-orvik"), std::string::npos);
  EXPECT_EQ(missing.exitCode, -1);
}

#ifdef _WIN32
// A user can put any folder first in PATH (HKCU\Environment) for the elevated programs: a tool
// planted there under a system tool's name is never the one run.
TEST(CommandTest, BareToolNamesComeFromTheSystemFolderNotPath) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  const std::wstring dir = std::wstring(tmp) + L"orvik-planted-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  // A copy of the system's own "where"-free tool that exits 7 would do; a batch file is simplest.
  ASSERT_TRUE(CopyFileW(L"C:\\windows\\system32\\cmd.exe", (dir + L"\\orvikplanted.exe").c_str(), FALSE));
  wchar_t oldPath[32767];
  DWORD n = GetEnvironmentVariableW(L"PATH", oldPath, 32767);
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (dir + L";" + std::wstring(oldPath, n)).c_str()));
  RunResult planted = systemRunner().run(hiddenRun("orvikplanted", {"/c", "exit", "0"}));
  RunResult cmd = systemRunner().run(hiddenRun("cmd", {"/c", "exit", "0"}));
  SetEnvironmentVariableW(L"PATH", std::wstring(oldPath, n).c_str());
  DeleteFileW((dir + L"\\orvikplanted.exe").c_str());
  RemoveDirectoryW(dir.c_str());
  ASSERT_FALSE(planted.status.has_value()) << "a program found through PATH was run";
  EXPECT_NE(planted.status.error().text().find("not found in the system folder"), std::string::npos);
  EXPECT_TRUE(cmd.status.has_value()) << "cmd comes from the system folder";
}
#endif

#ifndef _WIN32
TEST(CommandTest, ToolsWithoutALinuxEquivalentAreUnavailable) {
  for (const char* tool : {"schtasks", "reg", "sc", "powershell", "cmd", "SCHTASKS.EXE"}) {
    RunResult r = systemRunner().run(hiddenRun(tool, {"/Run"}));
    ASSERT_FALSE(r.status.has_value()) << tool;
    EXPECT_EQ(r.status.error().text(), std::string(tool) + ": unavailable on this system");
  }
}
#endif

TEST(CommandTest, RecorderKeepsTheOrderAndAnswers) {
  RecordingRunner rec([](const Command& c) { return c.program == "reg" ? failedRun(1, "ERROR") : RunResult{}; });
  EXPECT_TRUE(rec.run(hiddenRun("schtasks", {"/Run", "/TN", "OrvikLane"})).status.has_value());
  RunResult r = rec.run(hiddenRun("reg", {"query", "K"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "ERROR");
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"schtasks /Run /TN OrvikLane", "reg query K"}));
}

}  // namespace
}  // namespace orvik::sys

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace orvik::sys {
namespace {

int countNamed(const std::string& comm) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "comm");
    std::string c;
    if (!std::getline(f, c) || c != comm) continue;
    std::ifstream st(e.path() / "stat");
    std::string pid, name, state;
    st >> pid >> name >> state;
    if (state != "Z") n++;  // a zombie has ended already
  }
  return n;
}

// taskkill ends processes by image name on Linux too: the program's name without ".exe".
TEST(CommandTest, TaskkillEndsProcessesByName) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "command-taskkill";
  fs::create_directories(dir);
  fs::path prog = dir / "OrvikTestSleep";
  fs::copy_file("/bin/sleep", prog, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(systemRunner().run(hiddenStart(prog.string(), {"30"})).status.has_value());
  ASSERT_EQ(countNamed("OrvikTestSleep"), 1);
  RunResult r = systemRunner().run(
      hiddenRun("taskkill", {"/F", "/IM", "OrvikTestSleep.exe", "/FI", "PID ne " + std::to_string(::getpid())}));
  EXPECT_TRUE(r.status.has_value());
  // The background reaper collects it; wait for that, without a time in the assertion.
  for (int i = 0; i < 500 && countNamed("OrvikTestSleep") > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(countNamed("OrvikTestSleep"), 0);
  RunResult none = systemRunner().run(hiddenRun("taskkill", {"/F", "/IM", "OrvikTestSleep.exe"}));
  EXPECT_EQ(none.exitCode, 128);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvik::sys
#endif
