// The Windows build's probe and tunnel against wireguard-go, under Wine: the server is made by a
// shell script that Wine runs as a Unix program (Windows has no network namespaces), and this
// program's own Winsock sockets meet it over a veth pair.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "sys/udp.h"
#include "wg/config.h"
#include "wg/constants.h"
#include "wg/handshake.h"
#include "wg/probe.h"
#include "wg/testing/build_time_clock.h"
#include "wg/testing/responder.h"
#include "wg/tunnel.h"
#include "wg/tunnel_test_access.h"

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;

bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Starts a Unix program through Wine; the caller watches the files it writes.
bool runUnix(const std::string& cmdline) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string cmd = cmdline;
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class WineInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine()) GTEST_SKIP() << "needs Wine: the server is a Unix program";
    std::random_device rd;
    char hex[16];
    std::snprintf(hex, sizeof hex, "orvw%06x", unsigned(rd() & 0xffffff));
    name_ = hex;
    int octet = 1 + int(rd() % 250);
    outUnix_ = "/tmp/" + name_ + ".conf";
    std::string out = "Z:" + outUnix_;
    ASSERT_TRUE(runUnix(format("Z:\\bin\\sh %s up %s %d %s%s", ORVIK_WG_SERVER_SCRIPT, name_, octet, outUnix_,
                               oneCpu_ ? " onecpu" : "")))
        << "Wine cannot start Unix programs";
    started_ = true;
    for (int i = 0; i < 400 && !fileExists(out); i++) std::this_thread::sleep_for(50ms);
    std::string text = readAll(out);
    DeleteFileA(out.c_str());
    ASSERT_FALSE(text.empty()) << "the server script wrote nothing";
    if (text.starts_with("SKIP ")) GTEST_SKIP() << trimSpace(text.substr(5));
    ASSERT_FALSE(text.starts_with("FAIL ")) << text;
    auto cfg = ParseConfig(text);
    ASSERT_TRUE(cfg) << cfg.error().text();
    cfg_ = *cfg;
    for (auto line : split(text, '\n')) {
      auto eq = line.find('=');
      if (eq == std::string_view::npos || trimSpace(line.substr(0, eq)) != "EchoAddress") continue;
      auto a = sys::resolveUdp4(std::string(trimSpace(line.substr(eq + 1))) + ":0");
      ASSERT_TRUE(a) << a.error().text();
      echoAddr_ = *a;
    }
  }

  void TearDown() override {
    if (tun_) tun_->Close();
    tun_.reset();
    if (echo_) echo_->close();
    if (echoThread_.joinable()) echoThread_.join();
    if (!started_) return;
    runUnix(format("Z:\\bin\\sh %s down %s", ORVIK_WG_SERVER_SCRIPT, name_));
    std::string st = "Z:/run/orvik-" + name_;
    for (int i = 0; i < 200 && fileExists(st); i++) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fileExists(st)) << "server not removed";
  }

  // A UDP echo on our side of the veth; the server forwards tunnel traffic to it.
  void startEcho() {
    auto s = sys::UdpSocket::listen(echoAddr_);
    ASSERT_TRUE(s) << s.error().text();
    echo_ = std::move(*s);
    echoAddr_ = echo_->localAddr();
    echoThread_ = std::thread([this] {
      std::vector<uint8_t> buf(2048);
      sys::UdpAddr from;
      while (true) {
        auto n = echo_->recvFrom(buf, from);
        if (!n) {
          if (echo_->closed()) return;
          continue;
        }
        (void)echo_->sendTo(std::span<const uint8_t>(buf.data(), *n), from);
      }
    });
  }

  bool oneCpu_ = false;  // wireguard-go pinned to one CPU, so that it is easily loaded
  std::string name_;
  std::string outUnix_;
  bool started_ = false;
  Config cfg_;
  sys::UdpAddr echoAddr_;
  std::unique_ptr<sys::UdpSocket> echo_;
  std::thread echoThread_;
  std::unique_ptr<Tunnel> tun_;
};

TEST_F(WineInteropTest, ProbeMeasuresRoundTrip) {
  auto rtt = Probe(4s, cfg_);
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_GT(*rtt, Clock::Duration::zero());
}

TEST_F(WineInteropTest, EchoComesBackThroughTheTunnelInOrder) {
  startEcho();
  std::mutex mu;  // guards got
  std::condition_variable cv;
  std::vector<std::string> got;
  auto t = Tunnel::New(
      [&](std::span<uint8_t> p) {
        auto payload = testing::udpPayload(p);
        std::lock_guard lk(mu);
        got.emplace_back(payload.begin(), payload.end());
        cv.notify_all();
      },
      nullptr, cfg_);
  ASSERT_TRUE(t) << t.error().text();
  tun_ = std::move(*t);
  tun_->Start();
  const std::vector<std::string> want{"one", "two", "three"};
  for (const auto& s : want)
    tun_->Send(testing::udpPacket(*cfg_.Address, 4000, echoAddr_.ip, echoAddr_.port,
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
  std::unique_lock lk(mu);
  cv.wait_for(lk, 10s, [&] { return got.size() >= want.size(); });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(tun_->Up());
}

class WineLoadedServerTest : public WineInteropTest {
 protected:
  WineLoadedServerTest() { oneCpu_ = true; }
};

TEST_F(WineLoadedServerTest, ProbeAndHandshakeCompleteThroughItsCookies) {
  // wireguard-go counts itself under load while 128 or more initiations wait for its one
  // handshake worker, and for a second after; then an initiation without a valid mac2 gets only a
  // cookie reply. Bursts of one initiation of another key (valid as far as mac1 goes), four a
  // second, keep it there; the cookie replies to the bursts' own socket show it.
  auto load = createInit(testing::newX25519KeyPair().priv, cfg_.PeerPublic);
  ASSERT_TRUE(load);
  auto remote = sys::resolveUdp4(cfg_.Endpoint);
  ASSERT_TRUE(remote) << remote.error().text();
  auto made = sys::UdpSocket::dial(*remote);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<sys::UdpSocket> burst = std::move(*made);
  std::atomic<bool> stop{false};
  std::atomic<int> cookies{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(256);
    while (!stop) {
      auto n = burst->recv(buf, 100ms);
      if (n && *n == messageCookieReplySize && buf[0] == messageCookieReplyType) cookies++;
    }
  });
  std::thread sender([&] {
    for (auto next = std::chrono::steady_clock::now(); !stop; next += 250ms) {
      for (int i = 0; i < 512; i++) (void)burst->send(load->msg);
      std::this_thread::sleep_until(next + 250ms);
    }
  });
  struct joinAtEnd {  // on every way out, also a failed assertion
    std::atomic<bool>& stop;
    std::thread &a, &b;
    ~joinAtEnd() { end(); }
    void end() {
      stop = true;
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } bursts{stop, sender, reader};
  for (int i = 0; i < 200 && cookies == 0; i++) std::this_thread::sleep_for(50ms);
  ASSERT_GT(cookies, 0) << "the server never came under load";

  auto rtt = Probe(4s, cfg_);
  EXPECT_TRUE(rtt) << rtt.error().text();

  startEcho();
  testing::BuildTimeClock clock{Clock::Duration::zero()};
  std::mutex mu;  // guards got
  std::condition_variable cv;
  std::vector<std::string> got;
  auto t = Tunnel::New(
      [&](std::span<uint8_t> p) {
        auto payload = testing::udpPayload(p);
        std::lock_guard lk(mu);
        got.emplace_back(payload.begin(), payload.end());
        cv.notify_all();
      },
      nullptr, cfg_, clock);
  ASSERT_TRUE(t) << t.error().text();
  tun_ = std::move(*t);
  struct dropTunnel {  // the tunnel goes before the clock it runs on, also on a failed assertion
    std::unique_ptr<Tunnel>& t;
    ~dropTunnel() { t.reset(); }
  } dropAtEnd{tun_};
  tun_->Start();
  // The first initiation gets a cookie; the retransmission 5 s on carries mac2.
  for (int s = 0; s < 30 && !tun_->Up(); s++) {
    for (int i = 0; i < 1000 && clock.tickerWaits() == 0; i++) std::this_thread::sleep_for(1ms);
    uint64_t before = clock.tickerWaits();
    clock.advance(1s);
    for (int i = 0; i < 1000 && clock.tickerWaits() == before; i++) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(tun_->Up());
  const std::string text = "under load";
  tun_->Send(testing::udpPacket(*cfg_.Address, 4000, echoAddr_.ip, echoAddr_.port,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return !got.empty(); });
    EXPECT_EQ(got, std::vector<std::string>{text});
  }
  tun_->Close();
  tun_.reset();  // before the clock it runs on
  bursts.end();
  std::cout << "cookies to the bursts: " << cookies << "\n";
}

}  // namespace
}  // namespace orvik::wg

#endif  // _WIN32
