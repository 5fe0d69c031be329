#include "sys/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "sys/http_server.h"

namespace orvik::sys {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Handle("GET", "/bytes", [](const HttpRequest& r) {
      return HttpResponse::text(200, std::string(std::stoul(r.queryValue("n")), 'b'));
    });
    srv_.Handle("POST", "/echo", [](const HttpRequest& r) {
      HttpResponse resp = HttpResponse::text(201, r.method + " " + r.header("authorization") + " " +
                                                      r.header("content-type") + " " + r.body);
      return resp;
    });
    srv_.Handle("GET", "/redirect", [](const HttpRequest&) {
      HttpResponse r = HttpResponse::text(302, "");
      r.setHeader("Location", "/bytes?n=3");
      return r;
    });
    srv_.Handle("GET", "/to", [](const HttpRequest& r) {
      HttpResponse resp = HttpResponse::text(302, "");
      resp.setHeader("Location", r.queryValue("u"));
      return resp;
    });
    srv_.Handle("GET", "/hang", [this](const HttpRequest&) {
      release_.wait_for(std::chrono::seconds(30));
      return HttpResponse::text(200, "late");
    });
    srv_.Handle("GET", "/drop", [](const HttpRequest&) {
      HttpResponse r;
      r.drop = true;
      return r;
    });
    auto port = srv_.Start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text();
    base_ = srv_.baseURL();
  }
  void TearDown() override {
    releaseSet_.set_value();
    srv_.Stop();
  }

  Result<HttpClientResponse> get(const std::string& path, size_t maxBody = 1 << 20) {
    HttpClientRequest req;
    req.url = base_ + path;
    req.maxBody = maxBody;
    return client_.Do(req);
  }

  HttpServer srv_;
  std::string base_;
  HttpClient client_{std::chrono::seconds(15)};
  std::promise<void> releaseSet_;
  std::shared_future<void> release_ = releaseSet_.get_future().share();
};

TEST_F(HttpClientTest, BodyLimitKeepsAtMostLimitAndFlagsLonger) {
  struct Case {
    size_t n, limit;
    bool truncated;
  } cases[] = {{0, 10, false}, {10, 10, false}, {11, 10, true}, {200000, 10, true}, {200000, 200000, false}};
  for (const auto& c : cases) {
    auto r = get("/bytes?n=" + std::to_string(c.n), c.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated) << c.n << "/" << c.limit;
    EXPECT_EQ(r->body.size(), std::min(c.n, c.limit)) << c.n << "/" << c.limit;
    EXPECT_FALSE(r->readError);
  }
}

TEST_F(HttpClientTest, PostSendsHeadersAndBody) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = base_ + "/echo";
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":"ب"})";
  auto r = client_.Do(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST Bearer k application/json {\"a\":\"ب\"}");
}

TEST_F(HttpClientTest, FollowsRedirects) {
  auto r = get("/redirect");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "bbb");
}

// A redirect is followed only to the same scheme, host and port: the request's headers (the access
// key among them) never reach another one.
TEST_F(HttpClientTest, RedirectsStayAtTheOrigin) {
  std::atomic<int> elsewhere{0};
  HttpServer other;
  other.Handle("GET", "/bytes", [&](const HttpRequest&) {
    elsewhere++;
    return HttpResponse::text(200, "other");
  });
  auto otherPort = other.Start("127.0.0.1", 0);
  ASSERT_TRUE(otherPort);
  const std::string port = std::to_string(srv_.port()), oport = std::to_string(*otherPort);
  struct {
    std::string location;
    bool followed;
  } rows[] = {
      {"/bytes?n=3", true},
      {"http://127.0.0.1:" + port + "/bytes?n=3", true},
      {"HTTP://127.0.0.1:" + port + "/bytes?n=3", true},
      {"http://127.0.0.1:" + oport + "/bytes", false},       // another port
      {"//127.0.0.1:" + oport + "/bytes", false},            // the same, scheme-relative
      {"http://localhost:" + port + "/bytes?n=3", false},    // another host name
      {"https://127.0.0.1:" + port + "/bytes?n=3", false},   // another scheme
  };
  for (const auto& r : rows) {
    HttpClientRequest req;
    req.url = base_ + "/to?u=" + queryEscape(r.location);
    req.headers = {{"Authorization", "Bearer secret"}};
    auto resp = client_.Do(req);
    if (r.followed) {
      ASSERT_TRUE(resp) << r.location << ": " << resp.error().text();
      EXPECT_EQ(resp->body, "bbb") << r.location;
    } else {
      ASSERT_FALSE(resp) << r.location << " followed";
      EXPECT_NE(resp.error().text().find("redirect"), std::string::npos) << resp.error().text();
    }
  }
  other.Stop();
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST_F(HttpClientTest, NonSuccessStatusIsAResponse) {
  auto r = get("/missing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(HttpClientTest, FailsWithoutResponse) {
  HttpServer closed;
  auto port = closed.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string refused = closed.baseURL();
  closed.Stop();
  for (const std::string& url : {refused + "/x", std::string(""), std::string("/api/app/config"),
                                 std::string("ftp://127.0.0.1/x"), std::string("http://"), base_ + "/drop"}) {
    HttpClientRequest req;
    req.url = url;
    EXPECT_FALSE(client_.Do(req)) << url;
  }
}

TEST_F(HttpClientTest, RefusesLineBreaksInHeaders) {
  for (const auto& h : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer k\r\nX-Evil: 1"}, {"Authorization", "Bearer k\n"}, {"X-A\r\nB", "v"},
           {"", "v"}, {"A:B", "v"}}) {
    HttpClientRequest req;
    req.method = "POST";
    req.url = base_ + "/echo";
    req.headers = {h};
    EXPECT_FALSE(client_.Do(req)) << h.first << ": " << h.second;
  }
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeRequest) {
  HttpClient quick(std::chrono::milliseconds(300));
  HttpClientRequest req;
  req.url = base_ + "/hang";
  auto r = quick.Do(req);
  EXPECT_FALSE(r);
}

// A reply cut short keeps its status and what came of the body.
TEST(HttpClientCutTest, BodyCutShortKeepsWhatCame) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acc.local_endpoint().port();
  std::thread peer([&] {
    asio::ip::tcp::socket s(ioc);
    acc.accept(s);
    asio::streambuf in;
    boost::system::error_code ec;
    asio::read_until(s, in, "\r\n\r\n", ec);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    asio::write(s, asio::buffer(reply), ec);
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s.close();
  });
  HttpClient client;
  HttpClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/cut";
  auto r = client.Do(req);
  peer.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_FALSE(r->truncated);
#ifndef _WIN32
  ASSERT_TRUE(r->readError);
  // The platform's own reason, not a fixed text.
  EXPECT_TRUE(r->readError->text().starts_with("http: read: ")) << r->readError->text();
  EXPECT_GT(r->readError->text().size(), std::string_view("http: read: ").size());
#endif
}

TEST(QueryEscapeTest, EscapesReservedBytes) {
  EXPECT_EQ(queryEscape("Ab9-_.~"), "Ab9-_.~");
  EXPECT_EQ(queryEscape("a&b=c d+/?%"), "a%26b%3Dc%20d%2B%2F%3F%25");
  EXPECT_EQ(queryEscape("پ"), "%D9%BE");
  EXPECT_EQ(urlUnescape(queryEscape("a&b=c d+/?%پ"), true), "a&b=c d+/?%پ");
}

}  // namespace
}  // namespace orvik::sys
