// e2e-game's UDP mode against a game server that answers late, out of order, twice or never:
// each answer is matched to its own datagram by sequence number, and a missing one is lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the server does with datagram i: "answer", "twice", "drop", or "hold:N" (answer it
// right after datagram N has been answered).
using Script = std::vector<std::string>;

// A UDP echo on 127.0.0.1 that follows a script, answering like e2e-game's own server
// ("from=ADDR:PORT " and the datagram). Ends after the last scripted datagram.
class ScriptedEcho {
 public:
  explicit ScriptedEcho(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    task_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~ScriptedEcho() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Milliseconds between the arrivals of datagrams `a` and `b` (0 when either never came).
  double gapMs(long a, long b) {
    std::lock_guard lk(mu_);
    if (!arrived_.count(a) || !arrived_.count(b)) return 0;
    return std::chrono::duration<double, std::milli>(arrived_[b] - arrived_[a]).count();
  }

 private:
  void run(std::stop_token st) {
    std::map<long, std::vector<std::string>> held;  // datagram N -> answers to send after it
    char buf[2048];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::string msg(buf, size_t(n));
      long seq = std::strtol(msg.c_str() + 4, nullptr, 10);  // "seq=N ..."
      {
        std::lock_guard lk(mu_);
        arrived_.emplace(seq, std::chrono::steady_clock::now());
      }
      std::string answer = "from=127.0.0.1:" + std::to_string(ntohs(from.sin_port)) + " " + msg;
      auto send = [&](const std::string& a) {
        (void)::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      };
      const std::string what = size_t(seq) < script_.size() ? script_[size_t(seq)] : "answer";
      if (what == "answer" || what == "twice") send(answer);
      if (what == "twice") send(answer);
      if (what.rfind("hold:", 0) == 0) held[std::atol(what.c_str() + 5)].push_back(answer);
      for (const std::string& a : held[seq]) send(a);
      held.erase(seq);
    }
  }

  Script script_;
  std::mutex mu_;  // guards arrived_
  std::map<long, std::chrono::steady_clock::time_point> arrived_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread task_;
};

struct Line {
  std::string text;  // the line without its round trip
  double rtt = -1;
};

// Runs `e2e-game udp` against the echo; its output lines, each without " rtt_ms=X".
std::vector<Line> runUdp(int port, long count, long intervalMs) {
  std::string cmd = std::string(E2E_GAME) + " udp 127.0.0.1 " + std::to_string(port) + " " +
                    std::to_string(count) + " " + std::to_string(intervalMs);
  std::vector<Line> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    Line l;
    size_t at = s.find(" rtt_ms=");
    if (at != std::string::npos) {
      l.rtt = std::atof(s.c_str() + at + 8);
      s.erase(at);
    }
    l.text = s;
    out.push_back(l);
  }
  pclose(p);
  return out;
}

TEST(E2EGameUdpTest, MatchesEachAnswerToItsOwnDatagram) {
  struct Case {
    const char* name;
    Script script;
    long count, intervalMs;
    std::vector<std::string> want;  // answers and losses in any order, then the summary
  };
  const Case cases[] = {
      {"answers out of order", {"answer", "hold:2", "answer"}, 3, 50,
       {"from=127.0.0.1:P seq=0", "from=127.0.0.1:P seq=1", "from=127.0.0.1:P seq=2", "sent=3 answered=3 lost=0"}},
      {"an answer that never comes is lost, not paired with the next", {"answer", "drop", "answer", "answer"}, 4, 50,
       {"from=127.0.0.1:P seq=0", "from=127.0.0.1:P seq=2", "from=127.0.0.1:P seq=3", "lost seq=1",
        "sent=4 answered=3 lost=1"}},
      {"a second answer to one datagram counts once", {"twice", "answer"}, 2, 50,
       {"from=127.0.0.1:P seq=0", "from=127.0.0.1:P seq=1", "sent=2 answered=2 lost=0"}},
      // The answer to 0 comes after datagram 3, sent 1.2 s after it: later than 1 s is lost.
      {"an answer after more than a second is lost", {"hold:3", "answer", "answer", "answer"}, 4, 400,
       {"from=127.0.0.1:P seq=1", "from=127.0.0.1:P seq=2", "from=127.0.0.1:P seq=3", "lost seq=0",
        "sent=4 answered=3 lost=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEcho echo(c.script);
    ASSERT_NE(echo.port(), 0);
    std::vector<Line> lines = runUdp(echo.port(), c.count, c.intervalMs);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> got;
    for (const Line& l : lines) {
      std::string t = l.text;
      size_t colon = t.find("127.0.0.1:");
      if (colon != std::string::npos) {
        size_t end = t.find(' ', colon);
        t.replace(colon + 10, end - colon - 10, "P");
      }
      got.push_back(t);
    }
    std::sort(got.begin(), got.end() - 1);
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end() - 1);
    EXPECT_EQ(got, want);
    // The held answer left only after datagram 2 arrived, so its round trip spans at least the
    // gap between the two arrivals: its own, not the next datagram's.
    for (const Line& l : lines) {
      if (c.script.size() > 1 && c.script[1] == "hold:2" && l.text.ends_with(" seq=1")) {
        EXPECT_GE(l.rtt + 0.5, echo.gapMs(1, 2));
        EXPECT_GT(echo.gapMs(1, 2), 0.0);
      }
    }
  }
}

}  // namespace
