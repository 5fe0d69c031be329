// An HTTP(S) client on the platform's own stack: libcurl on Linux, WinHTTP on Windows, so that the
// system's proxy settings and certificate stores apply.
//
// One time limit covers the whole request: name resolution, connection, TLS, headers and body.
// TLS certificates and host names are always verified. Redirects are followed as the platform
// follows them by default (HTTP and HTTPS only). Safe for use by many tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvik::sys {

using namespace std::chrono_literals;

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The most body bytes kept. Reading stops one byte past it, so that a longer body is known
  // (`truncated`) without buffering more than maxBody + 1 bytes.
  size_t maxBody = 1 << 20;
};

struct HttpClientResponse {
  int status = 0;
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the body was longer than maxBody
  // Why reading the body failed part way (connection lost, time limit), in the platform's
  // words; `body` holds what came.
  std::optional<Error> readError;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = 15s) : timeoutMs_(timeout.count()) {}

  // Fails only when no response came: a bad URL, an unresolvable name, a refused connection, a
  // TLS failure, or the time limit passing before the headers arrived.
  Result<HttpClientResponse> Do(const HttpClientRequest& req) const;

  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeoutMs_.load()); }
  // For tests of the time limit; applies to requests that start afterwards.
  void setTimeout(std::chrono::milliseconds t) { timeoutMs_.store(t.count()); }

 private:
  std::atomic<int64_t> timeoutMs_;
};

// What both platforms refuse before sending: a URL that is not http or https, and a header whose
// name or value holds a line break or NUL (which would let a value such as a key write further
// headers).
Result<> validateRequest(const HttpClientRequest& req);

// Escapes `s` as a URL query component: everything but letters, digits and "-_.~" becomes %XX,
// a blank included ("a b&c" becomes "a%20b%26c").
std::string queryEscape(std::string_view s);

}  // namespace orvik::sys
