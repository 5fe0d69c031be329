#include "setup/page_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "layout/layout.h"
#include "setup/page_text.h"
#include "sys/command_recorder.h"

namespace orvik::setup {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string head, body;
  std::string header(std::string_view name) const {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// One request over a real loopback connection, read until the server closes it.
Reply exchange(uint16_t port, const std::string& method, const std::string& target, const std::string& host,
               const std::string& token = "", const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!token.empty()) req += "X-OL: " + token + "\r\n";
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(req));
  std::string raw;
  boost::system::error_code ec;
  char buf[8192];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    raw.append(buf, n);
  }
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

const std::string kToken = "00112233445566778899aabbccddeeff";

// The manual clock, counting the sleeps begun on it, so that a test moves time only once the
// watch has begun its next round.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(ManualClock& m) : m_(m) {}
  Mono now() override { return m_.now(); }
  Wall wallNow() override { return m_.wallNow(); }
  bool sleepFor(Duration d, std::stop_token st = {}) override {
    {
      std::lock_guard lk(mu_);
      begun_++;
    }
    cv_.notify_all();
    return m_.sleepFor(d, st);
  }
  std::unique_ptr<Ticker> ticker(Duration period) override { return m_.ticker(period); }

  // Waits until the n-th sleep has begun and is blocked on the manual clock.
  void waitForSleep(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return begun_ >= n; });
    lk.unlock();
    m_.waitForSleepers(1);
  }
  int begun() {
    std::lock_guard lk(mu_);
    return begun_;
  }

 private:
  ManualClock& m_;
  std::mutex mu_;  // guards begun_
  std::condition_variable cv_;
  int begun_ = 0;
};

class PageServerTest : public ::testing::Test {
 protected:
  PageServerTest()
      : runner_([](const sys::Command& c) {
          sys::RunResult r;
          if (c.program == "reg" && c.args[0] == "query") {
            r.exitCode = 0;
            r.output = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane\r\n"
                       "    DisplayVersion    REG_SZ    1.5.2\r\n\r\n";
          }
          return r;
        }) {}

  void SetUp() override {
    PageEnv env{counting_, runner_, pageHtml(), icon_, [this](const options& o) -> Result<> {
                  std::lock_guard lk(mu_);
                  installs_.push_back(o);
                  if (!installError_.empty()) return fail(installError_);
                  return {};
                }};
    server_ = std::make_unique<PageServer>(env, kToken);
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  Reply get(const std::string& target, const std::string& token = "") { return exchange(port_, "GET", target, host_, token); }
  Reply post(const std::string& target, const std::string& token = kToken, const std::string& body = "{}") {
    return exchange(port_, "POST", target, host_, token, body);
  }

  ManualClock clock_;
  CountingClock counting_{clock_};
  sys::RecordingRunner runner_;
  std::vector<uint8_t> icon_ = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  std::mutex mu_;  // guards installs_, installError_
  std::vector<options> installs_;
  std::string installError_;
  std::unique_ptr<PageServer> server_;
  uint16_t port_ = 0;
  std::string host_;
};

TEST_F(PageServerTest, TokenAndHostGuardEveryRoute) {
  const std::string other = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::string method, target, host, token;
    int status;
  } cases[] = {
      {"GET", "/?t=" + kToken, host_, "", 200},
      {"GET", "/?t=" + kToken, "localhost:" + std::to_string(port_), "", 200},
      {"GET", "/?t=" + kToken, "LOCALHOST:" + std::to_string(port_), "", 200},
      {"GET", "/", host_, "", 403},
      {"GET", "/?t=", host_, "", 403},
      {"GET", "/?t=" + kToken.substr(0, 31), host_, "", 403},
      {"GET", "/?t=" + kToken + "0", host_, "", 403},
      {"GET", "/?t=bad&t=" + kToken, host_, "", 403},  // the first t counts
      {"GET", "/?t=" + kToken, host_, kToken, 200},
      {"GET", "/?t=" + kToken, "evil.example:" + std::to_string(port_), "", 403},  // DNS rebinding
      {"GET", "/?t=" + kToken, other, "", 403},
      {"GET", "/?t=" + kToken, "127.0.0.1", "", 403},
      {"GET", "/icon.png", host_, "", 200},
      {"GET", "/icon.png", "evil.example:" + std::to_string(port_), "", 403},
      {"GET", "/index.html?t=" + kToken, host_, "", 404},
      {"GET", "/api/nope", host_, kToken, 404},
      {"GET", "/api/info", host_, "", 403},
      {"GET", "/api/info", host_, kToken.substr(1), 403},
      {"GET", "/api/info", host_, kToken, 200},
      {"GET", "/api/info", "evil.example:" + std::to_string(port_), kToken, 403},
      {"POST", "/api/ping", host_, "", 403},
      {"POST", "/api/ping", host_, "x" + kToken, 403},
      {"POST", "/api/ping", host_, kToken, 200},
      {"POST", "/api/ping", "localhost:" + std::to_string(port_), kToken, 200},
      {"POST", "/api/install", host_, "", 403},
      {"POST", "/api/launch", host_, "", 403},
      {"POST", "/api/close", host_, "", 403},
  };
  for (const Case& c : cases) {
    Reply r = exchange(port_, c.method, c.target, c.host, c.token, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " Host " << c.host << " token " << c.token;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.target;
    }
  }
  std::lock_guard lk(mu_);
  EXPECT_TRUE(installs_.empty());
  EXPECT_EQ(runner_.lines().size(), 1u);  // the one info call that passed
}

TEST_F(PageServerTest, PageIconAndInfoAnswers) {
  Reply page = get("/?t=" + kToken);
  ASSERT_EQ(page.status, 200);
  auto html = pageHtml();
  EXPECT_EQ(page.body, std::string(html.begin(), html.end()));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src https://fonts.gstatic.com; img-src 'self'; connect-src 'self'");
  EXPECT_EQ(page.header("Cache-Control"), "");

  Reply icon = get("/icon.png");
  EXPECT_EQ(icon.header("Content-Type"), "image/png");
  EXPECT_EQ(icon.body, std::string(icon_.begin(), icon_.end()));

  Reply info = get("/api/info", kToken);
  EXPECT_EQ(info.header("Content-Type"), "application/json");
  EXPECT_EQ(info.body, R"({"dir":)" + nlohmann::json(installDir()).dump() + R"(,"installed":"1.5.2","version":"1.6.0"})" "\n");
  EXPECT_EQ(runner_.lines(),
            std::vector<std::string>{"reg query HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane /v DisplayVersion"});
}

TEST_F(PageServerTest, InstallDecodesTheBodyAndReportsTheError) {
  struct Case {
    std::string body, error;
    bool desktop, autostart;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"desktop":true,"autostart":false})", "", true, false, 200, "{\"ok\":true}\n"},
      {R"({"desktop":false,"autostart":true})", "", false, true, 200, "{\"ok\":true}\n"},
      {"not json", "", false, false, 200, "{\"ok\":true}\n"},
      {R"({"desktop":true,"autostart":true})", "schtasks: exit status 1 <denied> & more", true, true, 400,
       "{\"error\":\"schtasks: exit status 1 \\u003cdenied\\u003e \\u0026 more\"}\n"},
      {"{}", "کپی فایل برنامه: busy", false, false, 400, "{\"error\":\"کپی فایل برنامه: busy\"}\n"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mu_);
      installs_.clear();
      installError_ = c.error;
    }
    Reply r = post("/api/install", kToken, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::lock_guard lk(mu_);
    ASSERT_EQ(installs_.size(), 1u) << c.body;
    EXPECT_EQ(installs_[0].Desktop, c.desktop) << c.body;
    EXPECT_EQ(installs_[0].Autostart, c.autostart) << c.body;
  }
}

TEST_F(PageServerTest, OnlyGuardedCallsRefreshTheLastCallTime) {
  const int64_t start = server_->lastCall();
  EXPECT_EQ(start, std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count());
  clock_.advance(30s);
  EXPECT_EQ(post("/api/ping", "wrong").status, 403);
  EXPECT_EQ(get("/icon.png").status, 200);
  EXPECT_EQ(get("/?t=" + kToken).status, 200);
  EXPECT_EQ(server_->lastCall(), start);
  EXPECT_EQ(post("/api/ping").status, 200);
  EXPECT_EQ(server_->lastCall(), start + 30);
  clock_.advance(5s);
  EXPECT_EQ(get("/api/info", kToken).status, 200);
  EXPECT_EQ(server_->lastCall(), start + 35);
}

// Moves the clock by one 2 s round at a time, each once the watch has begun to sleep in it;
// returns the round in which the watch ended (0: it still watches).
int roundsUntilEnd(CountingClock& clock, ManualClock& manual, std::future<PageEnd>& end, int most) {
  for (int i = 1; i <= most; i++) {
    int next = clock.begun() + 1;
    manual.advance(kWatchPeriod);
    // The watch either ends or begins its next sleep.
    while (clock.begun() < next && end.wait_for(0s) != std::future_status::ready) std::this_thread::yield();
    if (end.wait_for(0s) == std::future_status::ready) return i;
    clock.waitForSleep(next);
  }
  return 0;
}

TEST_F(PageServerTest, WatchEndsAfterMoreThan120sWithoutACall) {
  std::future<PageEnd> end = std::async(std::launch::async, [this] { return server_->watch(); });
  counting_.waitForSleep(1);
  // 60 rounds bring the idle time to exactly 120 s, which is not more than 120 s.
  EXPECT_EQ(roundsUntilEnd(counting_, clock_, end, 60), 0);
  EXPECT_EQ(roundsUntilEnd(counting_, clock_, end, 1), 1);
  EXPECT_EQ(end.get(), PageEnd::Idle);
}

TEST_F(PageServerTest, APingPutsTheEndOff) {
  std::future<PageEnd> end = std::async(std::launch::async, [this] { return server_->watch(); });
  counting_.waitForSleep(1);
  EXPECT_EQ(roundsUntilEnd(counting_, clock_, end, 50), 0);  // 100 s
  ASSERT_EQ(post("/api/ping").status, 200);
  EXPECT_EQ(post("/api/ping", "wrong").status, 403);
  EXPECT_EQ(roundsUntilEnd(counting_, clock_, end, 60), 0);  // 120 s after the ping
  EXPECT_EQ(roundsUntilEnd(counting_, clock_, end, 1), 1);
  EXPECT_EQ(end.get(), PageEnd::Idle);
}

// Once the watch has begun its sleep number `n` (the 500 ms after the done signal): it has not
// ended 1 ms before that sleep is over, and ends with Done when it is.
void endsAfterTheDoneDelay(CountingClock& clock, ManualClock& manual, std::future<PageEnd>& end, int n) {
  clock.waitForSleep(n);
  manual.advance(kDoneDelay - 1ms);
  EXPECT_NE(end.wait_for(0s), std::future_status::ready);
  manual.advance(1ms);
  EXPECT_EQ(end.get(), PageEnd::Done);
}

TEST_F(PageServerTest, LaunchStartsTheClientAndEndsTheWatchHalfASecondLater) {
  Reply r = post("/api/launch");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::vector<sys::Command> cmds = runner_.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].program, layout::programFile());
  EXPECT_TRUE(cmds[0].args.empty());
  EXPECT_FALSE(cmds[0].wait);

  // The value waits in the done signal until the watch takes it.
  while (!server_->doneSignalled()) std::this_thread::yield();  // put there once the answer is out
  std::future<PageEnd> end = std::async(std::launch::async, [this] { return server_->watch(); });
  // The first round's sleep returns at once; the second is the 500 ms.
  endsAfterTheDoneDelay(counting_, clock_, end, 2);
}

TEST_F(PageServerTest, CloseEndsARunningWatch) {
  std::future<PageEnd> end = std::async(std::launch::async, [this] { return server_->watch(); });
  counting_.waitForSleep(1);
  EXPECT_EQ(roundsUntilEnd(counting_, clock_, end, 10), 0);
  Reply r = post("/api/close");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  endsAfterTheDoneDelay(counting_, clock_, end, 12);  // ten rounds, the interrupted one, then 500 ms
  EXPECT_TRUE(runner_.lines().empty());
  // A second close finds nothing waiting for it, and still answers.
  EXPECT_EQ(post("/api/close").status, 200);
}

}  // namespace
}  // namespace orvik::setup
