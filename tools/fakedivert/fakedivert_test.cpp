// fakedivert through the client's own binding (sys::loadDivert, divOpen, divHandle), in this
// process and, over the loopback channel, in another one.
#include <gtest/gtest.h>

#include <numeric>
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

// An IPv4 UDP packet of `size` bytes whose bytes after the header count up from `seed`.
std::vector<uint8_t> ipv4Of(size_t size, uint8_t seed) {
  std::vector<uint8_t> b(size, 0);
  b[0] = 0x45, b[2] = uint8_t(size >> 8), b[3] = uint8_t(size), b[8] = 64, b[9] = 17;
  for (size_t i = 20; i < size; i++) b[i] = uint8_t(seed + i);
  return b;
}
// An IPv6 packet with a payload of `payload` bytes.
std::vector<uint8_t> ipv6Of(size_t payload, uint8_t seed) {
  std::vector<uint8_t> b(40 + payload, 0);
  b[0] = 0x60, b[4] = uint8_t(payload >> 8), b[5] = uint8_t(payload), b[6] = 17, b[7] = 64;
  for (size_t i = 40; i < b.size(); i++) b[i] = uint8_t(seed + i);
  return b;
}

// A batch's buffers, made once as the capture tasks make theirs.
struct batch {
  explicit batch(size_t bytes = 2 * sys::kDivMtuMax, size_t records = 64) : buf(bytes), addrs(records), lens(records) {}
  std::vector<uint8_t> buf;
  std::vector<sys::divAddr> addrs;
  std::vector<uint32_t> lens;
  size_t n = 0;
  std::vector<std::vector<uint8_t>> packets() const {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    for (size_t i = 0; i < n; at += lens[i], i++) out.emplace_back(buf.begin() + long(at), buf.begin() + long(at + lens[i]));
    return out;
  }
  Result<size_t> recv(const sys::divHandle& h) {
    auto r = h.recvBatch(buf, addrs, lens);
    n = r ? *r : 0;
    return r;
  }
};

// Packets of either family and of different lengths come back to back; each is split at its own
// header's length and keeps its own record.
TEST_F(FakeDivertTest, BatchedReceiveSplitsPacketsBackToBackAndKeepsEachRecord) {
  auto h = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h);
  const std::vector<std::vector<uint8_t>> want = {ipv4Of(28, 1), ipv6Of(1200, 2), ipv4Of(1500, 3), ipv4Of(21, 4)};
  for (size_t i = 0; i < want.size(); i++) ASSERT_TRUE(ctl.push(0, want[i], addrOn(uint32_t(10 + i), uint32_t(i))));
  batch b;
  ASSERT_TRUE(b.recv(*h));
  EXPECT_EQ(b.n, want.size());
  EXPECT_EQ(b.packets(), want);
  for (size_t i = 0; i < b.n; i++) {
    EXPECT_EQ(b.addrs[i].ifIdx(), 10 + i) << i;
    EXPECT_EQ(b.addrs[i].subIfIdx(), i) << i;
  }
  EXPECT_EQ(ctl.batches(0), std::make_pair(uint64_t{1}, uint64_t{4})) << "one call took all four";

  // Sent back as one batch: the same packets with the same records, in order.
  ASSERT_TRUE(h->sendBatch(std::span(b.buf).first(std::accumulate(b.lens.begin(), b.lens.begin() + long(b.n), size_t{0})),
                           std::span(b.lens).first(b.n), std::span(b.addrs).first(b.n)));
  for (size_t i = 0; i < want.size(); i++) {
    auto sent = ctl.takeSent();
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(sent->bytes, want[i]) << i;
    EXPECT_EQ(sent->addr.ifIdx(), 10 + i) << i;
  }
  h->close();
}

// A batch ends where the records, the buffer or WinDivert's limit of 255 run out; what is left
// comes with the next receive, in order.
TEST_F(FakeDivertTest, PartialBatchesLeaveTheRestForTheNextReceive) {
  struct row {
    const char* what;
    size_t packets, size, bufBytes, records;
    std::vector<size_t> batches;
  };
  const std::vector<row> rows = {
      {"records", 5, 100, 65575, 2, {2, 2, 1}},
      {"buffer", 3, 1000, 2500, 8, {2, 1}},
      {"batch limit", 300, 40, 65575, 300, {255, 45}},
  };
  for (const row& r : rows) {
    ctl.reset();
    auto h = sys::divOpen("outbound and ip", 0, 0, 0);
    ASSERT_TRUE(h) << r.what;
    for (size_t i = 0; i < r.packets; i++) ASSERT_TRUE(ctl.push(0, ipv4Of(r.size, uint8_t(i)), addrOn(uint32_t(i), 0)));
    batch b(r.bufBytes, r.records);
    size_t seen = 0;
    for (size_t want : r.batches) {
      ASSERT_TRUE(b.recv(*h)) << r.what;
      ASSERT_EQ(b.n, want) << r.what;
      for (size_t i = 0; i < b.n; i++, seen++) {
        EXPECT_EQ(b.lens[i], r.size) << r.what;
        EXPECT_EQ(b.addrs[i].ifIdx(), seen) << r.what << ": in order";
      }
    }
    EXPECT_EQ(seen, r.packets) << r.what;
    h->close();
  }
}

// WinDivert's largest packet (an IPv6 header and a 65535-byte payload) fits a task's batch
// buffer with small ones beside it, and leaves through a batched send whole.
TEST_F(FakeDivertTest, BatchCarriesAPacketOfTheLargestSize) {
  auto h = sys::divOpen("outbound and ipv6", 0, 0, 0);
  ASSERT_TRUE(h);
  const std::vector<std::vector<uint8_t>> want = {ipv4Of(60, 1), ipv6Of(65535, 2), ipv4Of(60, 3)};
  ASSERT_EQ(want[1].size(), sys::kDivMtuMax);
  for (const auto& p : want) ASSERT_TRUE(ctl.push(0, p, addrOn(1, 0)));
  batch b;
  ASSERT_TRUE(b.recv(*h));
  ASSERT_EQ(b.n, 3u);
  EXPECT_EQ(b.packets(), want);
  ASSERT_TRUE(h->sendBatch(std::span(b.buf).first(60 + sys::kDivMtuMax + 60), std::span(b.lens).first(3),
                           std::span(b.addrs).first(3)));
  for (const auto& p : want) {
    auto sent = ctl.takeSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, p);
  }
  h->close();
}

// More packets than one call takes go in calls of at most 255.
TEST_F(FakeDivertTest, BatchedSendSplitsIntoCallsOfTheBatchLimit) {
  auto h = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h);
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> lens;
  std::vector<sys::divAddr> addrs;
  for (size_t i = 0; i < 300; i++) {
    auto p = ipv4Of(20 + i % 7, uint8_t(i));
    bytes.insert(bytes.end(), p.begin(), p.end());
    lens.push_back(uint32_t(p.size()));
    addrs.push_back(addrOn(uint32_t(i), 0));
  }
  ASSERT_TRUE(h->sendBatch(bytes, lens, addrs));
  for (size_t i = 0; i < 300; i++) {
    auto sent = ctl.takeSent();
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(sent->bytes.size(), lens[i]) << i;
    EXPECT_EQ(sent->addr.ifIdx(), i) << i;
  }
  h->close();
}

// A packet that fails inside a batch: the call reports its error, the packets before it went;
// the next batch goes whole.
TEST_F(FakeDivertTest, FailingSendInABatchReportsItsError) {
  auto h = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h);
  std::vector<uint8_t> bytes;
  for (uint8_t i = 0; i < 3; i++) {
    auto p = ipv4Of(30, i);
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  const std::vector<uint32_t> lens = {30, 30, 30};
  const std::vector<sys::divAddr> addrs = {addrOn(0, 0), addrOn(1, 0), addrOn(2, 0)};
  ASSERT_TRUE(ctl.failSendAt(0, 1, 1232));  // ERROR_HOST_UNREACHABLE
  auto r = h->sendBatch(bytes, lens, addrs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WinDivertSendEx failed: Windows error 1232");
  auto first = ctl.takeSent();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->addr.ifIdx(), 0u);
  EXPECT_FALSE(ctl.takeSent(50ms)) << "the call ended at the failing packet";

  ASSERT_TRUE(h->sendBatch(bytes, lens, addrs));
  for (uint32_t i = 0; i < 3; i++) {
    auto sent = ctl.takeSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->addr.ifIdx(), i);
  }
  h->close();
}

// A shutdown while a batched receive waits ends it; packets queued before the shutdown still
// come (WinDivert drains its queue), then the receive fails. A batch sent after the shutdown
// fails on the still valid handle; after the close nothing may send.
TEST_F(FakeDivertTest, ShutdownEndsBatchedReceivesAfterTheQueueDrains) {
  auto h = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h);
  bool failed = false;
  std::thread t([&] {
    batch b;
    failed = !b.recv(*h);
  });
  ASSERT_TRUE(ctl.waitReceivers(0, 1));
  h->shutdown();
  t.join();
  EXPECT_TRUE(failed);

  auto h2 = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h2);
  for (uint8_t i = 0; i < 3; i++) ASSERT_TRUE(ctl.push(1, ipv4Of(40, i), addrOn(i, 0)));
  h2->shutdown();
  batch b;
  ASSERT_TRUE(b.recv(*h2));
  EXPECT_EQ(b.n, 3u);
  EXPECT_FALSE(b.recv(*h2)) << "drained";
  EXPECT_FALSE(h2->sendBatch(std::span(b.buf).first(120), std::span(b.lens).first(3), std::span(b.addrs).first(3)));
  EXPECT_EQ(ctl.sendsAfterClose(), 0u);
  h->close();
  h2->close();
  EXPECT_FALSE(h2->sendBatch(std::span(b.buf).first(120), std::span(b.lens).first(3), std::span(b.addrs).first(3)));
  EXPECT_EQ(ctl.sendsAfterClose(), 1u);
}

// A library without the batched calls (an older WinDivert): a batch is one packet per receive,
// and a batched send goes one packet at a time, every packet tried.
TEST(FakeDivertSingleTest, WithoutTheBatchedCallsPacketsGoOneAtATime) {
  ASSERT_TRUE(sys::loadDivert(singleLibraryDir()));
  auto c = Control::load(singleLibraryDir());
  ASSERT_TRUE(c) << c.error().text();
  c->reset();
  auto h = sys::divOpen("outbound and ip", 0, 0, 0);
  ASSERT_TRUE(h);
  const std::vector<std::vector<uint8_t>> want = {ipv4Of(28, 1), ipv4Of(600, 2), ipv4Of(40, 3)};
  for (const auto& p : want) ASSERT_TRUE(c->push(0, p, addrOn(5, 0)));
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> lens;
  std::vector<sys::divAddr> addrs;
  batch b;
  for (const auto& p : want) {
    ASSERT_TRUE(b.recv(*h));
    ASSERT_EQ(b.n, 1u);
    EXPECT_EQ(b.packets()[0], p);
    bytes.insert(bytes.end(), p.begin(), p.end());
    lens.push_back(b.lens[0]);
    addrs.push_back(b.addrs[0]);
  }
  ASSERT_TRUE(c->failSendAt(0, 1, 1232));
  auto r = h->sendBatch(bytes, lens, addrs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WinDivertSend failed: Windows error 1232");
  for (size_t i : {0u, 2u}) {
    auto sent = c->takeSent();
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(sent->bytes, want[i]) << "the others still go";
  }
  h->close();
  ASSERT_TRUE(sys::loadDivert(libraryDir()));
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
