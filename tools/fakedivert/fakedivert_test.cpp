// fakedivert through the client's own binding (sys::loadDivert, divOpen, divHandle), in this
// process and, over the loopback channel, in another one.
#include <gtest/gtest.h>

#include <thread>

#include "tools/fakedivert/control.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace orvik::fakedivert {
namespace {

using namespace std::chrono_literals;

class FakeDivertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sys::loadDivert(libraryDir())) << libraryDir();
    auto c = Control::load();
    ASSERT_TRUE(c) << c.error().text();
    ctl = *c;
    ctl.reset();
  }
  Control ctl;
};

const std::vector<uint8_t> kPacket = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1,
                                      10, 0, 0, 2, 0x13, 0x88, 0x0b, 0xb8, 0, 8, 0, 0};

sys::divAddr addrOn(uint32_t ifIdx, uint32_t subIfIdx) {
  sys::divAddr a;
  a.Flags = sys::kDivOutboundFlag;
  a.setIfIdx(ifIdx);
  a.setSubIfIdx(subIfIdx);
  return a;
}

TEST_F(FakeDivertTest, HandleReceivesPushedPacketsAndHandsOverSentOnes) {
  auto h = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(ctl.filters(), std::vector<std::string>{"outbound and ip"});

  ASSERT_TRUE(ctl.push(0, kPacket, addrOn(7, 3)));
  std::vector<uint8_t> buf(65535);
  sys::divAddr got;
  auto n = h->recv(buf, got);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), kPacket);
  EXPECT_EQ(got.ifIdx(), 7u);
  EXPECT_EQ(got.subIfIdx(), 3u);
  EXPECT_EQ(got.Flags, sys::kDivOutboundFlag);

  ASSERT_TRUE(h->send(kPacket, got));
  auto sent = ctl.takeSent();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->open, 0u);
  EXPECT_EQ(sent->bytes, kPacket);
  EXPECT_EQ(sent->addr.ifIdx(), 7u);

  h->close();
  EXPECT_EQ(ctl.state(0), HandleState::Closed);
  EXPECT_FALSE(h->recv(buf, got));
  EXPECT_FALSE(h->send(kPacket, got));
}

TEST_F(FakeDivertTest, OpenFailsWithTheConfiguredWindowsError) {
  ctl.failOpen("ipv6", 5);
  auto v6 = sys::divOpen("outbound and ipv6 and (tcp or udp)", 0, 0, 0);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "برنامه باید با دسترسی Administrator اجرا بشه (5)");
  auto v4 = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(v4);
  EXPECT_EQ(ctl.state(0), HandleState::Failed);
  EXPECT_EQ(ctl.state(1), HandleState::Open);
  v4->close();
}

TEST_F(FakeDivertTest, RefusedMainFilterFailsWithInvalidParameter) {
  ctl.refuseMainFilter(true);
  auto h = sys::divOpen("outbound and ip and ip.DstAddr < 224.0.0.0", 0, 0, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "WinDivert error 87");
  EXPECT_TRUE(sys::divOpen("outbound and ip and (tcp or udp)", 0, 0, 0));
}

TEST_F(FakeDivertTest, ShutdownEndsPendingReceives) {
  auto h = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h);
  bool failed = false;
  std::thread t([&] {
    std::vector<uint8_t> buf(65535);
    sys::divAddr a;
    failed = !h->recv(buf, a);
  });
  ASSERT_TRUE(ctl.waitReceivers(0, 1));
  h->close();
  t.join();
  EXPECT_TRUE(failed);
}

TEST_F(FakeDivertTest, NulByteInFilterFailsBeforeTheLibrary) {
  auto h = sys::divOpen(std::string("outbound\0and ip", 15), 0, 0, 0);
  ASSERT_FALSE(h);
  EXPECT_TRUE(ctl.filters().empty());
}

// Starts `exe args...` with FAKEDIVERT_PEER=peer added to its environment; returns its exit code.
class child {
 public:
  child(const std::string& exe, const std::vector<std::string>& args, const std::string& peer) {
#ifdef _WIN32
    std::wstring cmd = L"\"" + toWide(exe) + L"\"";
    for (auto& a : args) cmd += L" \"" + toWide(a) + L"\"";
    std::wstring env;
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) env.append(p, wcslen(p) + 1);
    FreeEnvironmentStringsW(block);
    env += toWide(std::string(kPeerEnv) + "=" + peer);
    env.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ok_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                         nullptr, &si, &pi);
    if (ok_) {
      CloseHandle(pi.hThread);
      proc_ = pi.hProcess;
    }
#else
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    envs.push_back(std::string(kPeerEnv) + "=" + peer);
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ok_ = posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
#endif
  }
  bool started() const { return ok_; }
  int wait() {
#ifdef _WIN32
    WaitForSingleObject(proc_, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(proc_, &code);
    CloseHandle(proc_);
    return int(code);
#else
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }

 private:
  bool ok_ = false;
#ifdef _WIN32
  HANDLE proc_ = nullptr;
#else
  pid_t pid_ = 0;
#endif
};

std::string echoClientPath() {
#ifdef _WIN32
  return std::string("Z:") + ORVIK_FAKEDIVERT_ECHO;
#else
  return ORVIK_FAKEDIVERT_ECHO;
#endif
}

TEST(FakeDivertPeerTest, DrivesTheLibraryOfAnotherProcess) {
  auto peer = std::make_unique<Peer>();
  ASSERT_TRUE(peer->listening());
  child c(echoClientPath(), {libraryDir(), "outbound and ip and (tcp or udp)"}, peer->address());
  ASSERT_TRUE(c.started());

  auto filters = peer->waitOpens(1);
  ASSERT_EQ(filters, std::vector<std::string>{"outbound and ip and (tcp or udp)"});
  ASSERT_TRUE(peer->push(0, kPacket, addrOn(12, 1)));
  auto echoed = peer->takeSent(30s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->open, 0u);
  EXPECT_EQ(echoed->bytes, kPacket);
  EXPECT_EQ(echoed->addr.ifIdx(), 12u);
  EXPECT_EQ(echoed->addr.subIfIdx(), 1u);

  // A lost channel shuts the client's handles down; its receive fails and it ends.
  peer.reset();
  EXPECT_EQ(c.wait(), 0);
}

TEST(FakeDivertPeerTest, PeerDecidesWhetherAnOpenFails) {
  Peer peer;
  ASSERT_TRUE(peer.listening());
  peer.failOpen("udp", 1275);
  child c(echoClientPath(), {libraryDir(), "outbound and ip and udp"}, peer.address());
  ASSERT_TRUE(c.started());
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(peer.waitOpens(1), std::vector<std::string>{"outbound and ip and udp"});
  EXPECT_EQ(peer.state(0), HandleState::Failed);
}

}  // namespace
}  // namespace orvik::fakedivert
