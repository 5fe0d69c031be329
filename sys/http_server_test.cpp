#include "sys/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

namespace orvik::sys {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends raw bytes and reads until the server closes the connection.
std::string rawExchange(uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

std::string get(uint16_t port, const std::string& target, const std::string& extra = "") {
  return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
}

std::string bodyOf(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

TEST(HttpServerTest, RoutesByMethodAndPath) {
  HttpServer srv;
  srv.Handle("GET", "/a", [](const HttpRequest& r) {
    return HttpResponse::text(200, "a:" + r.queryValue("x") + ":" + r.header("x-TOKEN"));
  });
  srv.Handle("POST", "/a", [](const HttpRequest& r) { return HttpResponse::text(201, "post:" + r.body); });
  srv.HandlePrefix("GET", "/files/", [](const HttpRequest& r) { return HttpResponse::text(200, "f:" + r.path); });
  srv.HandlePrefix("GET", "/files/deep/", [](const HttpRequest&) { return HttpResponse::text(200, "deep"); });
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().text();
  ASSERT_NE(*port, 0);

  struct Case {
    std::string request, statusLine, body;
  } cases[] = {
      {"GET /a?x=b%20c+d&y=1 HTTP/1.1\r\nHost: x\r\nX-Token: t1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
       "a:b c d:t1"},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", "HTTP/1.1 201",
       "post:hello"},
      {"DELETE /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405", "405 method not allowed\n"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", "404 page not found\n"},
      {"GET /files/x.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "f:/files/x.bin"},
      {"GET /files/deep/y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "deep"},
  };
  for (const auto& c : cases) {
    std::string reply = rawExchange(*port, c.request);
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.request << "\n" << reply;
    EXPECT_EQ(bodyOf(reply), c.body) << c.request;
  }
}

TEST(HttpServerTest, KeepAliveServesSeveralRequests) {
  HttpServer srv;
  srv.Handle("GET", "/n", [](const HttpRequest& r) { return HttpResponse::text(200, r.queryValue("i")); });
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string reply = rawExchange(*port,
                               "GET /n?i=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /n?i=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.find("HTTP/1.1 200"), 0u);
  EXPECT_NE(reply.find("HTTP/1.1 200", 5), std::string::npos) << reply;
}

TEST(HttpServerTest, RefusesBodyOverLimit) {
  HttpServerOptions o;
  o.maxBodyBytes = 10;
  HttpServer srv(o);
  srv.Handle("POST", "/p", [](const HttpRequest& r) { return HttpResponse::text(200, r.body); });
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string ok = rawExchange(*port, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_EQ(bodyOf(ok), "0123456789");
  std::string big = rawExchange(*port, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n\r\n01234567890");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << big;
  std::string chunked = rawExchange(*port,
                                 "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413")) << chunked;
}

TEST(HttpServerTest, DropsClientThatNeverFinishesHeaders) {
  HttpServerOptions o;
  o.headerTimeout = 200ms;
  HttpServer srv(o);
  srv.Handle("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "x"); });
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // The read returns only because the server closes the connection; without the limit it blocks.
  std::string reply = rawExchange(*port, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  EXPECT_EQ(reply, "");
  // The server still serves others.
  EXPECT_EQ(bodyOf(get(*port, "/")), "x");
}

TEST(HttpServerTest, SlowHandlerDoesNotBlockAnother) {
  HttpServer srv;
  std::promise<void> fastDone;
  auto fastDoneF = fastDone.get_future().share();
  srv.Handle("GET", "/slow", [fastDoneF](const HttpRequest&) {
    // Returns only once the fast request was answered, which needs a second task.
    bool served = fastDoneF.wait_for(30s) == std::future_status::ready;
    return HttpResponse::text(200, served ? "after-fast" : "blocked");
  });
  srv.Handle("GET", "/fast", [](const HttpRequest&) { return HttpResponse::text(200, "fast"); });
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto slow = std::async(std::launch::async, [&] { return get(*port, "/slow"); });
  EXPECT_EQ(bodyOf(get(*port, "/fast")), "fast");
  fastDone.set_value();
  EXPECT_EQ(bodyOf(slow.get()), "after-fast");
}

TEST(HttpServerTest, AfterWriteRunsOnceReplyIsDelivered) {
  HttpServer srv;
  std::promise<void> replyRead;
  auto replyReadF = replyRead.get_future().share();
  std::promise<bool> afterRan;
  srv.Handle("POST", "/quit", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(200, "{}");
    // Blocks until the client has the reply: proves the reply is not held back by the action.
    r.afterWrite = [&, replyReadF] { afterRan.set_value(replyReadF.wait_for(30s) == std::future_status::ready); };
    return r;
  });
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string reply = rawExchange(*port, "POST /quit HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(bodyOf(reply), "{}");
  replyRead.set_value();
  EXPECT_TRUE(afterRan.get_future().get());
}

TEST(HttpServerTest, StopWaitsForRunningHandlerAndClosesIdle) {
  HttpServer srv;
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  srv.Handle("GET", "/wait", [&, releaseF](const HttpRequest&) {
    entered.set_value();
    releaseF.wait_for(30s);
    return HttpResponse::text(200, "done");
  });
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // An idle keep-alive connection that must not hold Stop() up.
  asio::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port));

  auto running = std::async(std::launch::async, [&] { return get(*port, "/wait"); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { srv.Stop(); });
  release.set_value();
  stopped.get();
  EXPECT_EQ(bodyOf(running.get()), "done");
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "idle connection still open";
  // The listener is gone.
  tcp::socket late(ioc);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port), ec);
  EXPECT_TRUE(ec);
}

TEST(HttpServerTest, ReportsBusyPort) {
  HttpServer a, b;
  auto port = a.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto again = b.Start("127.0.0.1", *port);
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace orvik::sys

namespace orvik::sys {
namespace {

// The socketless path answers what a connection would answer for the same bytes.
TEST(HttpServerTest, ServesRequestBytesWithoutSocket) {
  HttpServerOptions o;
  o.maxBodyBytes = 8;
  HttpServer server(o);
  server.Handle("POST", "/echo", [](const HttpRequest& r) {
    return HttpResponse::text(200, r.method + " " + r.path + " " + r.queryValue("a") + " " + r.header("x-k") + " " + r.body);
  });
  server.Handle("GET", "/echo", [](const HttpRequest& r) { return HttpResponse::text(200, "got " + r.rawQuery); });
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: no reply
    std::string body;
  } cases[] = {
      {"post with body", "POST /echo?a=%41+b HTTP/1.1\r\nHost: h\r\nX-K: v\r\nContent-Length: 3\r\n\r\nabc", 200,
       "POST /echo A b v abc"},
      {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200,
       "POST /echo   hi"},
      {"head has no body", "HEAD /echo HTTP/1.1\r\n\r\n", 405, ""},
      {"method not allowed", "PUT /echo HTTP/1.1\r\n\r\n", 405, "405 method not allowed\n"},
      {"unknown path", "GET /nope HTTP/1.1\r\n\r\n", 404, "404 page not found\n"},
      {"bytes after the request ignored", "GET /echo?q HTTP/1.1\r\n\r\nGARBAGE", 200, "got q"},
      {"declared body over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 413,
       "413 request entity too large\n"},
      {"headers cut short", "GET /echo HTTP/1.1\r\nHost: h", 0, ""},
      {"body cut short", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 0, ""},
      // Found by fuzzing: the parser was handed the same unfinished chunk line again.
      {"last chunk cut short", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n{", 0, ""},
      {"chunk cut short", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0, ""},
      {"not HTTP", "\x01\x02\x03\r\n\r\n", 0, ""},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = server.serveBytes(c.bytes);
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace orvik::sys

#ifdef _WIN32
namespace orvik::sys {
namespace {

// SO_EXCLUSIVEADDRUSE: another program's socket with SO_REUSEADDR cannot bind our address and
// port and be handed the connections (and the token) meant for us.
TEST(HttpServerTest, NoOtherSocketSharesItsPort) {
  HttpServer srv;
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().text();
  asio::io_context ioc;
  tcp::acceptor squatter(ioc);
  squatter.open(tcp::v4());
  squatter.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  squatter.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port), ec);
  EXPECT_TRUE(ec) << "a second socket bound the server's port";
}

}  // namespace
}  // namespace orvik::sys
#endif
