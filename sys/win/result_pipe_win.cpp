#include <windows.h>

#include <string>

#include "base/format.h"
#include "sys/result_pipe.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;  // the worker's text fits without the page reading meanwhile

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<ResultPipe> ResultPipe::make() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, kPipeBuffer)) return fail(format("pipe: %s", win::errorText(GetLastError())));
  ResultPipe p;
  p.read_ = reinterpret_cast<intptr_t>(r);
  p.write_ = reinterpret_cast<intptr_t>(w);
  return p;
}

void ResultPipe::close() {
  if (read_ != -1) CloseHandle(asHandle(read_));
  if (write_ != -1) CloseHandle(asHandle(write_));
  read_ = write_ = -1;
}

std::string ResultPipe::handed() const {
  return format("%d:%d", static_cast<uint64_t>(GetCurrentProcessId()), static_cast<uint64_t>(write_));
}

std::string ResultPipe::read(size_t max) {
  if (write_ != -1) CloseHandle(asHandle(write_));
  write_ = -1;
  std::string out;
  char buf[4096];
  while (read_ != -1 && out.size() < max) {
    DWORD n = 0;
    if (!ReadFile(asHandle(read_), buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  if (out.size() > max) out.resize(max);
  return out;
}

Result<> writeHandedPipe(std::string_view handed, std::string_view accountId,
                         const std::function<Result<std::string>(uint32_t)>& ownerOf, std::string_view text) {
  if (!isHandedPipe(handed)) return fail("result: not a handed pipe");
  const size_t colon = handed.find(':');
  const auto pid = static_cast<DWORD>(std::stoul(std::string(handed.substr(0, colon))));
  const auto value = static_cast<uintptr_t>(std::stoull(std::string(handed.substr(colon + 1))));
  Result<std::string> owner = ownerOf(pid);
  if (!owner) return fail(errorf("result: %w", owner.error()));
  if (*owner != accountId) return fail(format("result: process %d is not of the installing account", static_cast<uint64_t>(pid)));
  HANDLE page = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!page) return fail(format("result: process %d: %s", static_cast<uint64_t>(pid), win::errorText(GetLastError())));
  HANDLE end = nullptr;
  BOOL ok = DuplicateHandle(page, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &end, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
  DWORD err = GetLastError();
  CloseHandle(page);
  if (!ok) return fail(format("result: handle: %s", win::errorText(err)));
  if (GetFileType(end) != FILE_TYPE_PIPE) {
    CloseHandle(end);
    return fail("result: the handed end is no pipe");
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(end, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) break;
    done += n;
  }
  CloseHandle(end);
  if (done != text.size()) return fail("result: the pipe took less than the text");
  return {};
}

}  // namespace orvik::sys
