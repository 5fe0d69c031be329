// The server under abuse by other local programs: requests judged by their headers, slots kept
// for proven connections, a share per remote address.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sys/http_server.h"

namespace orvik::sys {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kReplyLimit = 10s;  // far below the server's 60 s body wait, far above any answer

// A server whose route tells how much body it got; admitted are requests with "X-OL: tok".
struct Server {
  explicit Server(HttpServerOptions o) : srv(withAdmission(std::move(o))) {
    srv.Handle("POST", "/a", [](const HttpRequest& r) { return HttpResponse::text(200, "got:" + std::to_string(r.body.size())); });
    srv.Handle("GET", "/a", [](const HttpRequest&) { return HttpResponse::text(200, "ok"); });
    auto p = srv.Start("127.0.0.1", 0);
    port = p ? *p : 0;
  }
  static HttpServerOptions withAdmission(HttpServerOptions o) {
    o.admit = [](const HttpRequest& r) { return r.header("X-OL") == "tok"; };
    return o;
  }
  HttpServer srv;
  uint16_t port = 0;
};

// A client connection from `from` with a bounded wait for what the server sends.
struct Client {
  Client(uint16_t port, const char* from = "127.0.0.1") : sock(io) {
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(bytes), ec);
  }
  // One reply (headers and a Content-Length body), or "" when the connection ends first.
  std::string reply() {
    for (;;) {
      size_t h = got.find("\r\n\r\n");
      if (h != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t len = cl < h ? std::stoul(got.substr(cl + 16)) : 0;
        if (got.size() >= h + 4 + len) {
          std::string r = got.substr(0, h + 4 + len);
          got.erase(0, h + 4 + len);
          return r;
        }
      }
      if (!readMore()) return "";
    }
  }
  // True when the server closed the connection (nothing more to read) within the limit.
  bool closed() {
    while (readMore()) {
    }
    return eof;
  }
  bool readMore() {
    if (eof) return false;
    char buf[4096];
    bool done = false;
    size_t n = 0;
    boost::system::error_code ec;
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    io.restart();
    io.run_for(kReplyLimit);
    if (!done) {
      sock.cancel();
      io.restart();
      io.run();
      return false;
    }
    if (ec) {
      eof = true;
      return false;
    }
    got.append(buf, n);
    return true;
  }
  asio::io_context io;
  tcp::socket sock;
  std::string got;
  bool eof = false;
};

// The oldest `n` connections were pushed out: the server closed them.
void waitClosed(std::vector<std::unique_ptr<Client>>& conns, size_t n) {
  for (size_t i = 0; i < n && i < conns.size(); i++) EXPECT_TRUE(conns[i]->closed()) << "connection " << i;
}

const std::string kTokenless1MB = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
const std::string kAdmitted = "GET /a HTTP/1.1\r\nHost: x\r\nX-OL: tok\r\n\r\n";

TEST(HttpAdmissionTest, UnadmittedAnsweredFromHeadersAndClosed) {
  Server s({.maxBodyBytes = 2 << 20});
  ASSERT_NE(s.port, 0);
  struct Case {
    const char* name;
    std::string request;
    std::string wantBody;
    bool closes;
  } cases[] = {
      // The body is announced and never sent: answered at once, never waited for.
      {"1 MB announced, none sent", kTokenless1MB, "got:0", true},
      {"keep-alive without a token", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", "ok", true},
      {"a wrong token", "POST /a HTTP/1.1\r\nHost: x\r\nX-OL: tok2\r\nContent-Length: 3\r\n\r\nabc", "got:0", true},
      {"unknown path", "GET /zz HTTP/1.1\r\nHost: x\r\n\r\n", "404 page not found\n", true},
      {"the token", "POST /a HTTP/1.1\r\nHost: x\r\nX-OL: tok\r\nContent-Length: 3\r\n\r\nabc", "got:3", false},
  };
  for (const Case& c : cases) {
    Client cl(s.port);
    cl.send(c.request);
    std::string r = cl.reply();
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.wantBody) << c.name;
    if (c.closes) {
      EXPECT_NE(r.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_TRUE(cl.closed()) << c.name;
      EXPECT_EQ(cl.got, "") << c.name << ": a second request was served";
    } else {
      // Kept open for the next request.
      cl.send(kAdmitted);
      EXPECT_NE(cl.reply().find("200 OK"), std::string::npos) << c.name;
    }
  }
}

TEST(HttpAdmissionTest, ReserveKeepsRoomForProvenConnections) {
  Server s({.maxConnections = 8, .reservedConnections = 2});
  ASSERT_NE(s.port, 0);
  Client proven(s.port);
  proven.send(kAdmitted);
  ASSERT_NE(proven.reply().find("200 OK"), std::string::npos);

  // Idle connections, far more than the shared slots (6): all but the newest are pushed out.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 30; i++) flood.push_back(std::make_unique<Client>(s.port));
  waitClosed(flood, 24);

  proven.send(kAdmitted);
  EXPECT_NE(proven.reply().find("200 OK"), std::string::npos) << "the proven connection lost its slot";
  Client fresh(s.port);
  fresh.send(kAdmitted);
  EXPECT_NE(fresh.reply().find("200 OK"), std::string::npos) << "a new connection with the token was turned away";
}

TEST(HttpAdmissionTest, OneAddressCannotPushOutAnother) {
  Server s({.maxConnections = 8, .reservedConnections = 2, .maxPerAddress = 3});
  ASSERT_NE(s.port, 0);
  Client page(s.port);  // connected, its request not sent yet: the oldest unproven connection
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 20; i++) flood.push_back(std::make_unique<Client>(s.port, "127.0.0.2"));
  waitClosed(flood, 17);
  page.send(kAdmitted);
  EXPECT_NE(page.reply().find("200 OK"), std::string::npos) << "another address's flood pushed the connection out";
}

}  // namespace
}  // namespace orvik::sys
