// The command runner on Windows: CreateProcessW with the window hidden and, for hidden runs,
// CREATE_NO_WINDOW, so that no console ever flashes up from a GUI-subsystem program.
#include <windows.h>

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "base/utf.h"
#include "sys/command.h"

namespace orvik::sys {

namespace {

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The system folder (C:\Windows\System32), from the system rather than the environment.
std::wstring systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// A bare tool name is looked up in the system folder only (and its PowerShell folder): never in
// PATH, which a user can set for the elevated process through HKCU\Environment, nor in the
// program's own or the working directory, where CreateProcessW would look first. Every tool the
// programs run (schtasks, reg, sc, taskkill, cmd, rundll32, powershell) lives there.
Result<std::wstring> findProgram(const std::string& program) {
  std::wstring name = toWide(program);
  if (program.find_first_of("\\/:") != std::string::npos) return name;
  std::wstring withExt = name;
  if (baseName(program).find('.') == std::string_view::npos) withExt += L".exe";
  const std::wstring sys = systemDir();
  if (sys.empty()) return fail(format("GetSystemDirectoryW: Windows error %d", static_cast<unsigned>(GetLastError())));
  for (const std::wstring& dir : {sys + L"\\", sys + L"\\WindowsPowerShell\\v1.0\\"}) {
    if (isFile(dir + withExt)) return dir + withExt;
  }
  return fail(format("%s: executable file not found in the system folder", program));
}

Error lastError(std::string_view what) {
  return Error(format("%s: Windows error %d", what, static_cast<unsigned>(GetLastError())));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

class WinRunner : public CommandRunner {
 public:
  RunResult run(const Command& cmd) override {
    RunResult res;
    Result<std::wstring> exe = findProgram(cmd.program);
    if (!exe) {
      res.status = fail(exe.error());
      return res;
    }
    std::wstring line = toWide(windowsCommandLine(cmd));

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle readEnd, writeEnd, nul;
    const bool capture = cmd.capture != Command::Capture::None;
    if (capture) {
      if (!CreatePipe(readEnd.out(), writeEnd.out(), &sa, 0)) {
        res.status = fail(lastError("pipe"));
        return res;
      }
      SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
      *nul.out() = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = cmd.show ? SW_SHOWNORMAL : SW_HIDE;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (cmd.noConsole) flags |= CREATE_NO_WINDOW;

    // Only our own pipe ends go to the child: a tool started at the same moment by another task
    // must not inherit them, or this read would wait for that tool's end as well.
    std::string attrBuf;
    HANDLE inherit[2] = {writeEnd.get(), nul.get()};
    if (capture) {
      si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = nul.get();
      si.StartupInfo.hStdOutput = writeEnd.get();
      si.StartupInfo.hStdError = cmd.capture == Command::Capture::Combined ? writeEnd.get() : nul.get();
      SIZE_T size = 0;
      InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      attrBuf.resize(size);
      auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
      if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
          UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                    (nul.get() && nul.get() != INVALID_HANDLE_VALUE ? 2 : 1) * sizeof(HANDLE), nullptr,
                                    nullptr)) {
        si.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      }
    }

    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, capture ? TRUE : FALSE, flags, nullptr,
                             nullptr, &si.StartupInfo, &pi);
    if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) {
      res.status = fail(errorf("%s: %w", cmd.program, lastError("start")));
      return res;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    writeEnd.reset();  // the child holds its copy; EOF comes when it ends
    nul.reset();
    if (capture) {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) res.output.append(buf, n);
    }
    if (!cmd.wait) return res;
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
      res.status = fail(lastError("exit code"));
      return res;
    }
    res.exitCode = static_cast<int>(code);
    if (code != 0) res.status = fail(exitStatusError(res.exitCode));
    return res;
  }
};

}  // namespace

CommandRunner& systemRunner() {
  static WinRunner runner;
  return runner;
}

}  // namespace orvik::sys
