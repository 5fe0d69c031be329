#include "sys/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#ifdef ORVIK_HTTP_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace orvik::sys {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

std::string HttpRequest::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (equalFold(h.first, name)) {
      h.second = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

HttpResponse HttpResponse::text(int status, std::string body, std::string_view contentType) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.setHeader("Content-Type", contentType);
  return r;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json; charset=utf-8");
}

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  if (q.empty()) return out;
  for (std::string_view part : split(q, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(urlUnescape(k, true), urlUnescape(v, true));
  }
  return out;
}

// The request as the routes see it, without its body.
HttpRequest headOf(const http::request<http::string_body>& msg, const std::string& remote) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  req.query = parseQuery(req.rawQuery);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddress = remote;
  return req;
}

HttpRequest requestOf(http::request<http::string_body>& msg, const std::string& remote) {
  HttpRequest req = headOf(msg, remote);
  req.body = std::move(msg.body());
  return req;
}

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE, set before the bind.
Result<> exclusiveAddressUse(SOCKET s) {
  BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return fail(format("SO_EXCLUSIVEADDRUSE: error %d", static_cast<int64_t>(::WSAGetLastError())));
  }
  return {};
}
#endif

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  HttpHandler handler;
};

}  // namespace

std::string urlUnescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// One accepted connection. Its socket lives on its own io_context, run only by the connection's
// task, so timers and reads never wait behind another connection.
struct Conn {
  asio::io_context ioc{1};
  std::optional<beast::tcp_stream> stream;
  std::string address;  // the remote address, without the port; fixed at accept
  // Touched only on the connection's task (posted closes run there too).
  bool reading = true;
  // Guarded by the server's mu: carried an admitted request; pushed out to make room.
  bool proven = false;
  bool evicted = false;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpServerOptions o) : opts(std::move(o)) {}

  const HttpServerOptions opts;
  // Fixed once Start() runs.
  std::vector<Route> routes;
  HttpHandler fallback;
  bool tls = false;
#ifdef ORVIK_HTTP_TLS
  std::unique_ptr<asio::ssl::context> tlsCtx;
#endif

  asio::io_context acceptIoc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::atomic<uint16_t> boundPort{0};

  std::mutex mu;  // guards active, unproven, provenCount, stopping, stopped and each Conn's proven/evicted
  std::condition_variable idle;
  std::set<std::shared_ptr<Conn>> active;
  std::list<std::shared_ptr<Conn>> unproven;  // oldest first; evicted ones are taken out at once
  size_t provenCount = 0;
  bool stopping = false;
  bool stopped = false;

  // Pushes out an unproven connection: its close runs on its own task. Caller holds mu.
  void evictLocked(std::list<std::shared_ptr<Conn>>::iterator it) {
    std::shared_ptr<Conn> c = *it;
    unproven.erase(it);
    c->evicted = true;
    asio::post(c->ioc, [w = std::weak_ptr<Conn>(c)] {
      auto c = w.lock();
      if (!c) return;
      beast::error_code ignored;
      c->stream->socket().close(ignored);
    });
  }

  // Makes room for a new unproven connection from `address`; false when every slot is held by
  // proven connections. Caller holds mu.
  bool roomForLocked(const std::string& address) {
    // Without admission every connection counts as proven: the plain cap.
    if (!opts.admit) return provenCount < opts.maxConnections;
    if (opts.maxPerAddress) {
      size_t mine = 0;
      auto oldest = unproven.end();
      for (auto it = unproven.begin(); it != unproven.end(); ++it) {
        if ((*it)->address != address) continue;
        if (oldest == unproven.end()) oldest = it;
        mine++;
      }
      if (mine >= opts.maxPerAddress) evictLocked(oldest);
    }
    const size_t shared = opts.maxConnections > opts.reservedConnections ? opts.maxConnections - opts.reservedConnections : 1;
    if (unproven.size() >= shared) evictLocked(unproven.begin());
    return unproven.size() + provenCount < opts.maxConnections;
  }

  // Moves a connection to the proven ones; false when it was pushed out meanwhile.
  bool prove(Conn& c) {
    std::lock_guard lk(mu);
    if (c.evicted) return false;
    if (c.proven) return true;
    for (auto it = unproven.begin(); it != unproven.end(); ++it) {
      if (it->get() == &c) {
        unproven.erase(it);
        break;
      }
    }
    c.proven = true;
    provenCount++;
    return true;
  }

  const Route* find(const std::string& method, const std::string& path, bool* pathKnown) const {
    const Route* best = nullptr;
    *pathKnown = false;
    for (const Route& r : routes) {
      if (r.prefix || r.path != path) continue;
      *pathKnown = true;
      if (r.method.empty() || r.method == method) return &r;
    }
    for (const Route& r : routes) {
      if (!r.prefix || !path.starts_with(r.path)) continue;
      if (!r.method.empty() && r.method != method) {
        *pathKnown = true;
        continue;
      }
      if (!best || r.path.size() > best->path.size()) best = &r;
    }
    return best;
  }

  void limit(http::request_parser<http::string_body>& parser) const {
    parser.header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(opts.maxBodyBytes);
  }

  HttpResponse dispatch(const HttpRequest& req) const {
    bool known = false;
    const Route* r = find(req.method, req.path, &known);
    try {
      if (r) return r->handler(req);
      if (fallback) return fallback(req);
    } catch (const std::exception& e) {
      log::logf("http: handler for %s %s failed: %s", req.method, req.path, e.what());
      return HttpResponse::text(500, "500 internal server error\n");
    }
    if (known) return HttpResponse::text(405, "405 method not allowed\n");
    return HttpResponse::text(404, "404 page not found\n");
  }

  void doAccept() {
    auto conn = std::make_shared<Conn>();
    acceptor->async_accept(conn->ioc, [self = shared_from_this(), conn](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
        log::logf("http: accept: %s", ec.message());
        // Out of descriptors and the like: wait a moment rather than spin on the same failure.
        auto t = std::make_shared<asio::steady_timer>(self->acceptIoc, std::chrono::milliseconds(100));
        t->async_wait([self, t](beast::error_code) {
          if (self->acceptor->is_open()) self->doAccept();
        });
        return;
      }
      {
        beast::error_code aec;
        auto ep = sock.remote_endpoint(aec);
        if (!aec) conn->address = ep.address().to_string();
        std::lock_guard lk(self->mu);
        if (self->stopping) return;
        if (!self->roomForLocked(conn->address)) {
          beast::error_code ignored;
          sock.close(ignored);
          self->doAccept();
          return;
        }
        conn->stream.emplace(std::move(sock));
        self->active.insert(conn);
        if (self->opts.admit) {
          self->unproven.push_back(conn);
        } else {
          conn->proven = true;
          self->provenCount++;
        }
      }
      // Detached: Stop() waits on `active`, within its bound, and may be called from the task.
      std::thread([self, conn] { self->serve(conn); }).detach();
      self->doAccept();
    });
  }

  // Runs the connection's io_context until the one operation in flight completes.
  static void runOne(Conn& c) {
    c.ioc.restart();
    c.ioc.run();
  }

  void serve(const std::shared_ptr<Conn>& c) {
    std::function<void()> after;
    try {
#ifdef ORVIK_HTTP_TLS
      if (tlsCtx) {
        after = serveTLS(*c);
      } else
#endif
        after = serveLoop(*c, *c->stream);
    } catch (const std::exception& e) {
      log::logf("http: connection: %s", e.what());
    }
    {
      beast::error_code ignored;
      c->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream->socket().close(ignored);
    }
    {
      std::lock_guard lk(mu);
      active.erase(c);
      if (c->proven) {
        provenCount--;
      } else if (!c->evicted) {
        unproven.remove(c);
      }
    }
    idle.notify_all();
    if (after) {
      try {
        after();
      } catch (const std::exception& e) {
        log::logf("http: after reply: %s", e.what());
      }
    }
  }

  bool isStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

#ifdef ORVIK_HTTP_TLS
  // The TLS handshake has the same limit as the request headers.
  std::function<void()> serveTLS(Conn& c) {
    asio::ssl::stream<beast::tcp_stream&> tls(*c.stream, *tlsCtx);
    beast::error_code ec;
    c.stream->expires_after(opts.headerTimeout);
    tls.async_handshake(asio::ssl::stream_base::server, [&](beast::error_code e) { ec = e; });
    runOne(c);
    if (ec) return {};
    return serveLoop(c, tls);
  }
#endif

  // Serves requests on `stream` (the connection itself, or TLS over it) until it closes.
  template <class Stream>
  std::function<void()> serveLoop(Conn& c, Stream& stream) {
    beast::tcp_stream& tcpStream = *c.stream;
    beast::flat_buffer buf;
    std::string remote;
    {
      beast::error_code ec;
      auto ep = tcpStream.socket().remote_endpoint(ec);
      if (!ec) remote = format("%s:%d", ep.address().to_string(), ep.port());
    }
    for (;;) {
      if (isStopping()) return {};
      http::request_parser<http::string_body> parser;
      limit(parser);
      beast::error_code ec;

      c.reading = true;
      tcpStream.expires_after(opts.headerTimeout);
      http::async_read_header(stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
      runOne(c);
      if (ec == http::error::body_limit) {  // a declared length over the limit
        c.reading = false;
        refuse(c, stream, buf, 413, "413 request entity too large\n");
        return {};
      }
      if (ec) return {};  // closed, timed out, stopped, or malformed headers

      if (opts.admit) {
        HttpRequest head = headOf(parser.get(), remote);
        if (!opts.admit(head)) {
          // Answered from its headers, the body never waited for, and closed.
          c.reading = false;
          answerAndClose(c, stream, buf, dispatch(head));
          return {};
        }
        if (!prove(c)) return {};
      }

      tcpStream.expires_after(opts.ioTimeout);
      if (!parser.is_done()) {
        http::async_read(stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
        runOne(c);
        if (ec == http::error::body_limit) {
          c.reading = false;
          refuse(c, stream, buf, 413, "413 request entity too large\n");
          return {};
        }
        if (ec) return {};
      }
      c.reading = false;

      http::request<http::string_body> msg = parser.release();
      HttpRequest req = requestOf(msg, remote);

      HttpResponse resp = dispatch(req);
      if (resp.drop) return {};

      http::response<http::string_body> out;
      out.version(11);
      out.result(static_cast<unsigned>(resp.status));
      for (const auto& [k, v] : resp.headers) out.insert(k, v);
      out.body() = std::move(resp.body);
      bool keep = msg.keep_alive() && !resp.afterWrite && !isStopping();
      out.keep_alive(keep);
      out.prepare_payload();
      if (req.method == "HEAD") out.body().clear();

      tcpStream.expires_after(opts.ioTimeout);
      http::async_write(stream, out, [&](beast::error_code e, size_t) { ec = e; });
      runOne(c);
      if (ec || !keep) return std::move(resp.afterWrite);
    }
  }

  // A reply of a route to a request that was not admitted; nothing runs after it.
  template <class Stream>
  void answerAndClose(Conn& c, Stream& stream, beast::flat_buffer& buf, HttpResponse resp) {
    if (resp.drop) return;
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(resp.status));
    for (const auto& [k, v] : resp.headers) out.insert(k, v);
    out.body() = std::move(resp.body);
    out.keep_alive(false);
    out.prepare_payload();
    c.stream->expires_after(opts.headerTimeout);
    beast::error_code ec;
    http::async_write(stream, out, [&](beast::error_code e, size_t) { ec = e; });
    runOne(c);
    if (!ec) drain(c, stream, buf, 64 << 10);
  }

  // Answers and closes; the unread rest of the request is drained for a moment so that closing
  // with data pending does not reset the connection before the client reads the answer.
  template <class Stream>
  void refuse(Conn& c, Stream& stream, beast::flat_buffer& buf, int status, std::string body) {
    writeSimple(c, stream, status, std::move(body));
    drain(c, stream, buf, 1u << 20);
  }

  // Reads and drops what the client still sends, for at most a second and `limit` bytes.
  template <class Stream>
  void drain(Conn& c, Stream& stream, beast::flat_buffer& buf, size_t limit) {
    beast::error_code ec;
    c.stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream->expires_after(1s);
    size_t drained = 0;
    while (!ec && drained < limit) {
      buf.clear();
      size_t n = 0;
      stream.async_read_some(buf.prepare(16 << 10), [&](beast::error_code e, size_t k) {
        ec = e;
        n = k;
      });
      runOne(c);
      drained += n;
    }
  }

  template <class Stream>
  void writeSimple(Conn& c, Stream& stream, int status, std::string body) {
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(status));
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.body() = std::move(body);
    out.keep_alive(false);
    out.prepare_payload();
    c.stream->expires_after(opts.ioTimeout);
    http::async_write(stream, out, [](beast::error_code, size_t) {});
    runOne(c);
  }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string method, std::string path, HttpHandler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, HttpHandler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void HttpServer::SetFallback(HttpHandler handler) { impl_->fallback = std::move(handler); }

#ifdef ORVIK_HTTP_TLS

bool HttpServer::httpsAvailable() { return true; }

Result<> HttpServer::SetTLS(const std::string& certFile, const std::string& keyFile) {
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(certFile);
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem);
    impl_->tlsCtx = std::move(ctx);
    impl_->tls = true;
  } catch (const std::exception& e) {
    return fail(format("http server: TLS with %s and %s: %s", certFile, keyFile, e.what()));
  }
  return {};
}

#else

bool HttpServer::httpsAvailable() { return false; }

Result<> HttpServer::SetTLS(const std::string&, const std::string&) {
  return fail("http server: https is not available in this build");
}

#endif

Result<uint16_t> HttpServer::Start(const std::string& address, uint16_t port) {
  Impl& m = *impl_;
  if (m.acceptor) return fail("http server: already started");
  try {
    beast::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return fail(format("http server: bad address %s", address));
    tcp::endpoint ep(addr, port);
    m.acceptor.emplace(m.acceptIoc);
    m.acceptor->open(ep.protocol());
#ifdef _WIN32
    // Without it another program may bind the same address and port with SO_REUSEADDR and be
    // handed connections (and the token they carry) meant for us.
    if (auto r = exclusiveAddressUse(m.acceptor->native_handle()); !r) {
      m.acceptor.reset();
      return fail(format("http server: listen on %s:%d: %s", address, port, r.error().text()));
    }
#else
    // On Windows SO_REUSEADDR would let another program bind the same port; on Linux it only
    // allows rebinding past TIME_WAIT.
    m.acceptor->set_option(asio::socket_base::reuse_address(true));
    // Programs we start do not get the listener: it would then be theirs as much as ours.
    ::fcntl(m.acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
#endif
    m.acceptor->bind(ep, ec);
    if (ec) {
      m.acceptor.reset();
      return fail(format("http server: listen on %s:%d: %s", address, port, ec.message()));
    }
    m.acceptor->listen(asio::socket_base::max_listen_connections);
    m.boundPort = m.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    m.acceptor.reset();
    return fail(format("http server: listen on %s:%d: %s", address, port, e.what()));
  }
  m.doAccept();
  m.acceptThread = std::thread([impl = impl_] {
    try {
      impl->acceptIoc.run();
    } catch (const std::exception& e) {
      log::logf("http: accept loop: %s", e.what());
    }
  });
  return m.boundPort.load();
}

std::optional<HttpResponse> HttpServer::serveBytes(std::string_view bytes, const std::string& remote) {
  http::request_parser<http::string_body> parser;
  impl_->limit(parser);
  parser.eager(true);
  beast::error_code ec;
  while (!parser.is_done()) {
    if (bytes.empty()) {
      // The end of the bytes, as the peer closing would be; before any byte there is no request.
      if (parser.got_some()) parser.put_eof(ec);
      else ec = http::error::partial_message;
      break;
    }
    // Eager: one call parses all it can of the bytes. The parser wants more only where a
    // connection would read on and get nothing more; it must not see the same bytes again then.
    size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more || (!ec && used == 0)) ec = http::error::partial_message;
    if (ec) break;
    bytes.remove_prefix(used);
  }
  if (ec == http::error::body_limit) return HttpResponse::text(413, "413 request entity too large\n");
  if (ec || !parser.is_done()) return std::nullopt;
  http::request<http::string_body> msg = parser.release();
  HttpRequest req = requestOf(msg, remote);
  // Not admitted: answered as a connection would answer it, from the headers alone.
  if (impl_->opts.admit && !impl_->opts.admit(req)) req.body.clear();
  HttpResponse resp = impl_->dispatch(req);
  if (resp.drop) return std::nullopt;
  if (msg.method() == http::verb::head) resp.body.clear();
  return resp;
}

uint16_t HttpServer::port() const { return impl_->boundPort.load(); }

std::string HttpServer::baseURL() const {
  return format("%s://127.0.0.1:%d", impl_->tls ? "https" : "http", port());
}

void HttpServer::Stop() {
  Impl& m = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(m.mu);
    if (m.stopped) return;
    m.stopped = m.stopping = true;
    conns.assign(m.active.begin(), m.active.end());
  }
  if (m.acceptor) {
    asio::post(m.acceptIoc, [impl = impl_] {
      beast::error_code ignored;
      impl->acceptor->close(ignored);
    });
  }
  if (m.acceptThread.joinable()) {
    if (m.acceptThread.get_id() == std::this_thread::get_id())
      m.acceptThread.detach();
    else
      m.acceptThread.join();
  }
  // Idle connections (waiting for a request) are closed; a handler in flight finishes its reply.
  for (auto& c : conns) {
    // Runs on the connection's task, so `reading` is read where it is written.
    asio::post(c->ioc, [w = std::weak_ptr<Conn>(c)] {
      auto c = w.lock();
      if (!c || !c->reading) return;
      c->stream->close();
    });
  }
  std::unique_lock lk(m.mu);
  if (!m.idle.wait_for(lk, m.opts.stopTimeout, [&] { return m.active.empty(); }))
    log::logf("http: %d requests still running at stop", m.active.size());
}

std::string pagePolicy(std::string_view scriptSrc, std::string_view imgSrc) {
  std::string p = "default-src 'self'; script-src ";
  p += scriptSrc;
  p += "; style-src 'unsafe-inline' https://fonts.googleapis.com; font-src https://fonts.gstatic.com; img-src ";
  p += imgSrc;
  p += "; connect-src 'self'";
  return p;
}

std::string pageJSON(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size() + 1);
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

bool loopbackHost(const HttpRequest& r, uint16_t port) {
  std::string host = toLower(r.header("Host"));
  std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

}  // namespace orvik::sys
