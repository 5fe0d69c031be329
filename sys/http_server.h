// A small local HTTP/1.1 server: routing by method and path, one task per connection, so a slow
// handler never holds up another request.
//
// Bound to a loopback address by its users. Limits: the request headers must arrive within
// `headerTimeout` of the connection's turn to read (a client that never finishes them is dropped),
// and a body over `maxBodyBytes` is refused with 413. Stop() closes the listener, drops idle
// connections, lets handlers already running finish their replies, and waits for them up to
// `stopTimeout`.
//
// Abuse by other local programs (any account can connect to loopback): with `admit` set, a
// request is judged by its headers alone; one that is not admitted is answered without its body
// being read and its connection closed, so only admitted requests keep a connection open or
// make the server wait for a body. A connection that has carried an admitted request is
// "proven": `reservedConnections` of the slots are for proven connections only, the others are
// shared by connections that have not yet proven themselves, at most `maxPerAddress` of them
// from one remote address; when that share is full, a new connection pushes out the oldest
// unproven one (of its own address first) rather than being turned away, so a flood of idle
// connections cannot lock out a new, well-behaved one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvik::sys {

using namespace std::chrono_literals;

struct HttpRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the request target as sent: path and query
  std::string path;     // the target up to '?', not decoded
  std::string rawQuery; // after '?', not decoded
  std::vector<std::pair<std::string, std::string>> query;    // decoded name/value pairs in order
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string remoteAddress;  // "127.0.0.1:54321"

  // The first header of that name (compared without regard to case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first query value of that name, or "".
  std::string queryValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs on the connection's task after the reply was written and the connection closed, e.g. to
  // quit after answering. The server no longer counts the request as in flight by then.
  std::function<void()> afterWrite;
  // Close the connection without writing anything (a dropped connection, as a fault to simulate).
  bool drop = false;

  // Replaces a header of that name (compared without regard to case).
  void setHeader(std::string_view name, std::string_view value);

  static HttpResponse text(int status, std::string body, std::string_view contentType = "text/plain; charset=utf-8");
  static HttpResponse json(int status, std::string body);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::chrono::milliseconds headerTimeout = 5s;   // to receive a request's headers
  std::chrono::milliseconds ioTimeout = 60s;      // to receive a body, and to write a reply
  std::chrono::milliseconds stopTimeout = 5s;     // Stop() waits this long for running handlers
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 32 << 10;
  size_t maxConnections = 256;  // further connections are closed at once
  // Decides from a request's headers (its body not read yet) whether it is served in full.
  // Unset: every request is.
  std::function<bool(const HttpRequest& head)> admit;
  size_t reservedConnections = 0;  // of maxConnections, only for proven connections
  size_t maxPerAddress = 0;        // unproven connections from one remote address; 0: no limit
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes: an exact method ("" for any) and exact path. Set them before Start().
  void Handle(std::string method, std::string path, HttpHandler handler);
  // Paths that start with `prefix`; the longest matching prefix wins, exact routes first.
  void HandlePrefix(std::string method, std::string prefix, HttpHandler handler);
  // For requests no route matches; default: 404 "404 page not found".
  void SetFallback(HttpHandler handler);
  // Serves HTTPS with the PEM files of a certificate chain and its private key. Only where the
  // build has TLS (httpsAvailable()); call before Start().
  Result<> SetTLS(const std::string& certFile, const std::string& keyFile);

  // Binds `address`:`port` (port 0 picks a free one) and starts serving; returns the port bound.
  Result<uint16_t> Start(const std::string& address, uint16_t port);
  uint16_t port() const;
  // "http://127.0.0.1:port" (or https).
  std::string baseURL() const;
  // Ends the listener, drops idle connections, waits up to stopTimeout for running handlers.
  // Safe to call twice, and from a handler's afterWrite.
  void Stop();

  static bool httpsAvailable();

  // One request's bytes through the same parser, limits and routes as a connection's request, with
  // no socket (for tests and fuzzing): the reply, or none where a connection would be dropped (no
  // complete request in the bytes, or a dropped reply). A body over the limit gives 413. Bytes
  // after the request are not looked at; afterWrite is the caller's.
  std::optional<HttpResponse> serveBytes(std::string_view bytes, const std::string& remote = "127.0.0.1:0");

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Decodes %XX escapes and, when `plusIsSpace`, '+' as a space (query components). Bad escapes are
// kept as they are.
std::string urlUnescape(std::string_view s, bool plusIsSpace);

// For the servers of our own pages on loopback:

// JSON text as our pages' APIs send it: <, > and & written as \u003c, \u003e and \u0026 (so no
// reply can close a script element), a newline at the end.
std::string pageJSON(std::string_view dumped);

// Whether the Host header names this machine's loopback ("127.0.0.1" or "localhost", any letter
// case) with the server's own port. A page of another site that points a name of its own at
// 127.0.0.1 (DNS rebinding) sends its own name and is refused.
bool loopbackHost(const HttpRequest& r, uint16_t port);

// The Content-Security-Policy of our pages: everything from their own origin, inline styles and
// the Vazirmatn web font's two origins; `scriptSrc` and `imgSrc` are the pages' own sources of
// script and images.
std::string pagePolicy(std::string_view scriptSrc, std::string_view imgSrc);

}  // namespace orvik::sys
