#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "base/utf.h"
#include "sys/http_client.h"
#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

// WinHTTP, bound by name.
win::SystemFunc<decltype(WinHttpOpen)> pOpen(L"winhttp.dll", "WinHttpOpen");
win::SystemFunc<decltype(WinHttpCrackUrl)> pCrackUrl(L"winhttp.dll", "WinHttpCrackUrl");
win::SystemFunc<decltype(WinHttpConnect)> pConnect(L"winhttp.dll", "WinHttpConnect");
win::SystemFunc<decltype(WinHttpOpenRequest)> pOpenRequest(L"winhttp.dll", "WinHttpOpenRequest");
win::SystemFunc<decltype(WinHttpSetOption)> pSetOption(L"winhttp.dll", "WinHttpSetOption");
win::SystemFunc<decltype(WinHttpSetTimeouts)> pSetTimeouts(L"winhttp.dll", "WinHttpSetTimeouts");
win::SystemFunc<decltype(WinHttpSendRequest)> pSendRequest(L"winhttp.dll", "WinHttpSendRequest");
win::SystemFunc<decltype(WinHttpReceiveResponse)> pReceiveResponse(L"winhttp.dll", "WinHttpReceiveResponse");
win::SystemFunc<decltype(WinHttpQueryHeaders)> pQueryHeaders(L"winhttp.dll", "WinHttpQueryHeaders");
win::SystemFunc<decltype(WinHttpReadData)> pReadData(L"winhttp.dll", "WinHttpReadData");
win::SystemFunc<decltype(WinHttpCloseHandle)> pCloseHandle(L"winhttp.dll", "WinHttpCloseHandle");

bool bound() {
  return pOpen.get() && pCrackUrl.get() && pConnect.get() && pOpenRequest.get() && pSetOption.get() &&
         pSetTimeouts.get() && pSendRequest.get() && pReceiveResponse.get() && pQueryHeaders.get() &&
         pReadData.get() && pCloseHandle.get();
}

// One session for the process: WinHTTP session handles may be shared by many tasks.
HINTERNET session() {
  static HINTERNET s = [] {
    // The system's proxy configuration (automatic where this Windows has it), else the
    // configured default.
    HINTERNET h = pOpen.get()(L"OrvikLane", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (!h)
      h = pOpen.get()(L"OrvikLane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
    return h;
  }();
  return s;
}

// WinHTTP's codes (12000 and up) have their messages in winhttp.dll, not in the system table.
std::string winhttpText(DWORD code) {
  if (code < 12000 || code > 12200) return win::errorText(code);
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleW(L"winhttp.dll"),
                           code, 0, buf, sizeof(buf) / sizeof(buf[0]), nullptr);
  if (n == 0) return format("WinHTTP error %d", code);
  return format("%s (WinHTTP error %d)", trimSpace(fromWide(std::wstring_view(buf, n))), code);
}

Error lastError(std::string_view what) {
  DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return Error(format("http: %s: time limit reached", what));
  return Error(format("http: %s: %s", what, winhttpText(code)));
}

// Closes the request handle at the deadline, which ends a call blocked on it; the per-call
// timeouts set from the remaining time end it too where closing does not.
class Watchdog {
 public:
  Watchdog(HINTERNET req, std::chrono::steady_clock::time_point deadline)
      : req_(req), thread_([this, deadline] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_until(lk, deadline, [this] { return done_; })) {
            fired_ = true;
            pCloseHandle.get()(req_);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (!fired_) pCloseHandle.get()(req_);
  }
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  HINTERNET req_;
  std::mutex mu_;  // guards done_, fired_
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) pCloseHandle.get()(h);
  }
};

using Clock = std::chrono::steady_clock;

// One request, synchronous, with the whole of it bounded by `deadline`.
Result<HttpClientResponse> doRequest(const HttpClientRequest& req, Clock::time_point deadline) {
  auto remainingMs = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(left);
  };

  if (!bound()) return fail("http: WinHTTP is not available");
  if (auto ok = validateRequest(req); !ok) return fail(ok.error());
  HINTERNET ses = session();
  if (!ses) return fail(lastError("open session"));

  std::wstring url = toWide(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!pCrackUrl.get()(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc)) return fail(lastError("parse URL"));
  if (uc.dwHostNameLength == 0) return fail(format("http: no host in URL %s", req.url));
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path = std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) +
                      std::wstring(uc.lpszExtraInfo ? uc.lpszExtraInfo : L"", uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;

  Handle conn{pConnect.get()(ses, host.c_str(), uc.nPort, 0)};
  if (!conn.h) return fail(lastError("connect"));
  std::wstring method = toWide(req.method);
  HINTERNET r = pOpenRequest.get()(conn.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!r) return fail(lastError("open request"));
  Watchdog dog(r, deadline);

  int ms = remainingMs();
  pSetTimeouts.get()(r, ms, ms, ms, ms);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  pSetOption.get()(r, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);  // Windows 8.1 and later
  std::string h = toLower(fromWide(host));
  if (h == "localhost" || h == "[::1]" || h == "::1" || h.starts_with("127.")) {
    WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    pSetOption.get()(r, WINHTTP_OPTION_PROXY, &none, sizeof none);
  }

  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += toWide(k) + L": " + toWide(v) + L"\r\n";
  void* body = req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data());
  DWORD bodyLen = static_cast<DWORD>(req.body.size());
  if (!pSendRequest.get()(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1), body, bodyLen, bodyLen, 0))
    return dog.fired() ? fail("http: send: time limit reached") : fail(lastError("send"));
  ms = remainingMs();
  pSetOption.get()(r, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
  if (!pReceiveResponse.get()(r, nullptr))
    return dog.fired() ? fail("http: receive: time limit reached") : fail(lastError("receive"));

  DWORD status = 0, len = sizeof status;
  if (!pQueryHeaders.get()(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &len, WINHTTP_NO_HEADER_INDEX))
    return fail(lastError("status"));

  HttpClientResponse resp;
  resp.status = static_cast<int>(status);
  // Keep at most maxBody + 1 bytes: the extra byte says that the body is longer than the limit.
  const size_t cap = req.maxBody == SIZE_MAX ? SIZE_MAX : req.maxBody + 1;
  char buf[16384];
  while (resp.body.size() < cap) {
    ms = remainingMs();
    pSetOption.get()(r, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, cap - resp.body.size()));
    DWORD got = 0;
    if (!pReadData.get()(r, buf, want, &got) || dog.fired()) {
      resp.readError = true;
      break;
    }
    if (got == 0) break;
    resp.body.append(buf, got);
  }
  if (resp.body.size() > req.maxBody) {
    resp.truncated = true;
    resp.readError = false;
    resp.body.resize(req.maxBody);
  }
  return resp;
}

// A request running on its own task, so that the caller's wait ends at the deadline even where
// WinHTTP does not cut a blocked call short (Wine ignores both the closed handle and the receive
// timeout); the task then finishes by itself.
struct Pending {
  HttpClientRequest req;
  std::mutex mu;  // guards done, result
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<HttpClientResponse>> result;
};

}  // namespace

Result<HttpClientResponse> HttpClient::Do(const HttpClientRequest& req) const {
  const auto deadline = Clock::now() + timeout();
  auto p = std::make_shared<Pending>();
  p->req = req;
  std::thread([p, deadline] {
    auto r = doRequest(p->req, deadline);
    {
      std::lock_guard lk(p->mu);
      p->result.emplace(std::move(r));
      p->done = true;
    }
    p->cv.notify_all();
  }).detach();
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_until(lk, deadline, [&] { return p->done; })) return fail("http: time limit reached");
  return std::move(*p->result);
}

}  // namespace orvik::sys
