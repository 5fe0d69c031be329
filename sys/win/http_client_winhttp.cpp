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

// Closes the request handle at the deadline. The close and every call on the handle exclude each
// other: a call never reaches a closed handle (whose value WinHTTP may already have given to
// another request), and a call in progress is ended by the per-call timeouts, set from the
// remaining time before each one, after which the close follows.
class Watchdog {
 public:
  Watchdog(HINTERNET req, std::chrono::steady_clock::time_point deadline)
      : req_(req), thread_([this, deadline] {
          {
            std::unique_lock lk(mu_);
            if (cv_.wait_until(lk, deadline, [this] { return done_; })) return;
          }
          std::lock_guard calls(callMu_);
          if (!closed_) {
            closed_ = true;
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
    if (!closed_) pCloseHandle.get()(req_);
  }
  // Runs fn(handle) unless the deadline closed the handle; false when it did (fn did not run, or
  // returned false).
  template <class F>
  bool call(F&& fn) {
    std::lock_guard lk(callMu_);
    return !closed_ && fn(req_);
  }
  bool fired() {
    std::lock_guard lk(callMu_);
    return closed_;
  }

 private:
  HINTERNET req_;
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::mutex callMu_;  // guards closed_; held across each call on req_ and across the close
  bool closed_ = false;
  std::thread thread_;
};

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) pCloseHandle.get()(h);
  }
};

using Clock = std::chrono::steady_clock;

// An absolute http(s) URL taken apart; the host in lower case.
struct Target {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, "/" at least
  bool sameOrigin(const Target& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

Result<Target> crack(const std::wstring& url) {
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!pCrackUrl.get()(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc)) return fail(lastError("parse URL"));
  if (uc.dwHostNameLength == 0) return fail(format("http: no host in URL %s", fromWide(url)));
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return fail(format("http: unsupported URL %s", fromWide(url)));
  Target t;
  t.scheme = uc.nScheme;
  t.host = toWide(toLower(fromWide(std::wstring(uc.lpszHostName, uc.dwHostNameLength))));
  t.port = uc.nPort;
  t.path = std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) +
           std::wstring(uc.lpszExtraInfo ? uc.lpszExtraInfo : L"", uc.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

// A Location value resolved against the URL that answered with it (RFC 3986 section 5.2, for the
// forms servers send: absolute, scheme-relative, absolute path, relative path).
std::wstring resolve(const std::wstring& base, const Target& at, const std::wstring& loc) {
  auto colon = loc.find(L':');
  auto slash = loc.find(L'/');
  if (colon != std::wstring::npos && (slash == std::wstring::npos || colon < slash)) return loc;
  std::wstring scheme = at.scheme == INTERNET_SCHEME_HTTPS ? L"https:" : L"http:";
  if (loc.starts_with(L"//")) return scheme + loc;
  std::wstring origin = base.substr(0, base.find(L'/', base.find(L"//") + 2));
  if (loc.starts_with(L"/")) return origin + loc;
  std::wstring dir = at.path.substr(0, at.path.find_first_of(L"?#"));
  dir = dir.substr(0, dir.rfind(L'/') + 1);
  return origin + dir + loc;
}

struct Hop {
  HttpClientResponse resp;
  std::wstring location;  // of a redirect, else empty
};

// One exchange, redirects not followed, bounded by `deadline`.
Result<Hop> exchange(const Target& t, const std::wstring& method, const std::wstring& headers, const std::string& body,
                     size_t maxBody, Clock::time_point deadline) {
  auto remainingMs = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(left);
  };
  bool secure = t.scheme == INTERNET_SCHEME_HTTPS;
  Handle conn{pConnect.get()(session(), t.host.c_str(), t.port, 0)};
  if (!conn.h) return fail(lastError("connect"));
  HINTERNET r = pOpenRequest.get()(conn.h, method.c_str(), t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!r) return fail(lastError("open request"));
  Watchdog dog(r, deadline);
  const Error late("http: time limit reached");

  int ms = remainingMs();
  std::string h = toLower(fromWide(t.host));
  const bool loopback = h == "localhost" || h == "[::1]" || h == "::1" || h.starts_with("127.");
  dog.call([&](HINTERNET q) {
    pSetTimeouts.get()(q, ms, ms, ms, ms);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    pSetOption.get()(q, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);  // Windows 8.1 and later
    // Redirects are ours to follow: WinHTTP would send this request's headers to wherever one points.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    pSetOption.get()(q, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (loopback) {
      WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      pSetOption.get()(q, WINHTTP_OPTION_PROXY, &none, sizeof none);
    }
    return true;
  });

  void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
  DWORD dataLen = static_cast<DWORD>(body.size());
  if (!dog.call([&](HINTERNET q) {
        return pSendRequest.get()(q, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  headers.empty() ? 0 : static_cast<DWORD>(-1), data, dataLen, dataLen, 0) != FALSE;
      }))
    return dog.fired() ? fail("http: send: time limit reached") : fail(lastError("send"));
  if (!dog.call([&](HINTERNET q) {
        ms = remainingMs();
        pSetOption.get()(q, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
        return pReceiveResponse.get()(q, nullptr) != FALSE;
      }))
    return dog.fired() ? fail("http: receive: time limit reached") : fail(lastError("receive"));

  DWORD status = 0, len = sizeof status;
  if (!dog.call([&](HINTERNET q) {
        return pQueryHeaders.get()(q, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                   &status, &len, WINHTTP_NO_HEADER_INDEX) != FALSE;
      }))
    return dog.fired() ? fail(late) : fail(lastError("status"));

  Hop hop;
  hop.resp.status = static_cast<int>(status);
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    wchar_t loc[4096];
    DWORD size = sizeof loc;
    if (dog.call([&](HINTERNET q) {
          return pQueryHeaders.get()(q, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, loc, &size,
                                     WINHTTP_NO_HEADER_INDEX) != FALSE;
        }))
      hop.location.assign(loc, size / sizeof(wchar_t));
    if (!hop.location.empty()) return hop;  // its body is of no use
  }

  HttpClientResponse& resp = hop.resp;
  // Keep at most maxBody + 1 bytes: the extra byte says that the body is longer than the limit.
  const size_t cap = maxBody == SIZE_MAX ? SIZE_MAX : maxBody + 1;
  char buf[16384];
  while (resp.body.size() < cap) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, cap - resp.body.size()));
    DWORD got = 0;
    bool ok = dog.call([&](HINTERNET q) {
      ms = remainingMs();
      pSetOption.get()(q, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
      return pReadData.get()(q, buf, want, &got) != FALSE;
    });
    if (!ok) {
      resp.readError = dog.fired() ? Error("http: read: time limit reached") : lastError("read");
      break;
    }
    if (got == 0) break;
    resp.body.append(buf, got);
  }
  if (resp.body.size() > maxBody) {
    resp.truncated = true;
    resp.readError.reset();
    resp.body.resize(maxBody);
  }
  return hop;
}

constexpr int kMaxRedirects = 10;

// One request, synchronous, with the whole of it (redirects included) bounded by `deadline`.
// Redirects are followed only within the request's own scheme, host and port.
Result<HttpClientResponse> doRequest(const HttpClientRequest& req, Clock::time_point deadline) {
  if (!bound()) return fail("http: WinHTTP is not available");
  if (auto ok = validateRequest(req); !ok) return fail(ok.error());
  if (!session()) return fail(lastError("open session"));

  std::wstring url = toWide(req.url);
  auto origin = crack(url);
  if (!origin) return fail(origin.error());
  Target t = *origin;
  std::wstring method = toWide(req.method);
  std::string body = req.body;
  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += toWide(k) + L": " + toWide(v) + L"\r\n";
  for (int hops = 0;; hops++) {
    auto hop = exchange(t, method, headers, body, req.maxBody, deadline);
    if (!hop) return fail(hop.error());
    if (hop->location.empty()) return std::move(hop->resp);
    if (hops == kMaxRedirects) return fail("http: too many redirects");
    url = resolve(url, t, hop->location);
    auto next = crack(url);
    if (!next || !next->sameOrigin(*origin)) return fail("http: redirect to another scheme, host or port refused");
    // As browsers do: after 301, 302 and 303 a request with a body asks again with GET.
    int st = hop->resp.status;
    if ((st == 301 || st == 302 || st == 303) && method != L"GET" && method != L"HEAD") {
      method = L"GET";
      body.clear();
    }
    t = *next;
  }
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
