#include "route/owner_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstring>

#include "sys/owner_tables.h"

namespace orvik::route {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

struct row {
  uint16_t port;
  uint32_t pid;
};

// The system's tables and process list, as a test writes them. Rows come out in Windows' row
// layouts with every other field filled with junk, so only the documented offsets can work.
class scriptedSource final : public ownerSource {
 public:
  std::map<std::pair<bool, bool>, std::vector<row>> tables;  // (tcp?, v6?) → rows
  std::vector<sys::ProcessEntry> procs;
  int shortAnswers = 0;  // this many calls answer 122 whatever the size
  std::map<std::pair<bool, bool>, int> calls;
  int snapshots = 0;

  uint32_t tcpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    EXPECT_EQ(tableClass, sys::kTcpTableOwnerPidAll);
    return table(true, buf, size, af);
  }
  uint32_t udpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    EXPECT_EQ(tableClass, sys::kUdpTableOwnerPid);
    return table(false, buf, size, af);
  }
  bool processes(std::vector<sys::ProcessEntry>& out) override {
    snapshots++;
    out = procs;
    return true;
  }

  int reads(uint8_t proto, bool v6) { return calls[{proto == kTcp, v6}]; }
  void set(uint8_t proto, bool v6, std::vector<row> rows) { tables[{proto == kTcp, v6}] = std::move(rows); }

 private:
  uint32_t table(bool tcp, void* buf, uint32_t* size, uint32_t af) {
    EXPECT_TRUE(af == sys::kAfInet || af == sys::kAfInet6);
    bool v6 = af == sys::kAfInet6;
    calls[{tcp, v6}]++;
    // Row size, port offset, pid offset: MIB_{TCP,UDP}{,6}ROW_OWNER_PID.
    size_t rs = tcp ? (v6 ? 56 : 24) : (v6 ? 28 : 12);
    size_t po = tcp ? (v6 ? 20 : 8) : (v6 ? 20 : 4);
    size_t pi = tcp ? (v6 ? 52 : 20) : (v6 ? 24 : 8);
    const auto& rows = tables[{tcp, v6}];
    uint32_t need = uint32_t(4 + rows.size() * rs);
    if (shortAnswers > 0 || *size < need) {
      if (shortAnswers > 0) shortAnswers--;
      *size = need;
      return sys::kErrorInsufficientBuffer;
    }
    auto* b = static_cast<uint8_t*>(buf);
    memset(b, 0xAA, need);
    uint32_t n = uint32_t(rows.size());
    memcpy(b, &n, 4);
    for (size_t i = 0; i < rows.size(); i++) {
      uint8_t* r = b + 4 + i * rs;
      r[po] = uint8_t(rows[i].port >> 8), r[po + 1] = uint8_t(rows[i].port);
      r[po + 2] = 0xEE, r[po + 3] = 0xEE;  // the high-addressed half carries nothing
      for (int k = 0; k < 4; k++) r[pi + k] = uint8_t(rows[i].pid >> (8 * k));
    }
    return 0;
  }
};

class OwnerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src.set(kTcp, false, {{50000, 100}, {443, 200}});
    src.set(kUdp, false, {{3074, 100}});
    src.set(kTcp, true, {{50000, 300}});
    src.set(kUdp, true, {{3074, 300}});
    src.procs = {{100, "Game.EXE"}, {200, "browser.exe"}, {300, "other.exe"}};
  }
  ManualClock clk;
  scriptedSource src;
  ownerCache cache{clk, src};
};

TEST_F(OwnerCacheTest, ReadsEachOfTheFourTablesInItsOwnLayout) {
  EXPECT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  EXPECT_EQ(cache.Owner(kTcp, 443, false), "browser.exe");
  EXPECT_EQ(cache.Owner(kUdp, 3074, false), "game.exe");
  EXPECT_EQ(cache.Owner(kTcp, 50000, true), "other.exe");
  EXPECT_EQ(cache.Owner(kUdp, 3074, true), "other.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1);  // the second TCP port was served from the same read
  EXPECT_EQ(src.snapshots, 1);
}

TEST_F(OwnerCacheTest, NewPortRereadsTheTableOnceItIsOlderThan5ms) {
  ASSERT_EQ(cache.Owner(kUdp, 3074, false), "game.exe");
  src.set(kUdp, false, {{3074, 100}, {3075, 200}});

  clk.advance(5ms);  // exactly 5 ms: not yet older
  EXPECT_EQ(cache.Owner(kUdp, 3075, false), "");
  EXPECT_EQ(src.reads(kUdp, false), 1);
  // That answer came without a fresh read, so it is not remembered as a miss.
  clk.advance(1ms);
  EXPECT_EQ(cache.Owner(kUdp, 3075, false), "browser.exe");
  EXPECT_EQ(src.reads(kUdp, false), 2);
}

TEST_F(OwnerCacheTest, FoundPortsRereadTheirTableAfter5s) {
  ASSERT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  src.set(kTcp, false, {{50000, 200}});
  clk.advance(5s);
  EXPECT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1);
  clk.advance(1ms);
  EXPECT_EQ(cache.Owner(kTcp, 50000, false), "browser.exe");
  EXPECT_EQ(src.reads(kTcp, false), 2);
}

TEST_F(OwnerCacheTest, PortGoneAtTheRereadIsUnknown) {
  ASSERT_EQ(cache.Owner(kTcp, 443, false), "browser.exe");
  src.set(kTcp, false, {});
  clk.advance(6s);
  EXPECT_EQ(cache.Owner(kTcp, 443, false), "");
  EXPECT_EQ(src.reads(kTcp, false), 2);  // the 5 s re-read; the miss path read no more
}

TEST_F(OwnerCacheTest, UnknownPortIsRememberedFor1s) {
  EXPECT_EQ(cache.Owner(kUdp, 9999, false), "");
  EXPECT_EQ(src.reads(kUdp, false), 1);
  clk.advance(999ms);
  EXPECT_EQ(cache.Owner(kUdp, 9999, false), "");
  EXPECT_EQ(src.reads(kUdp, false), 1);
  clk.advance(1ms);
  EXPECT_EQ(cache.Owner(kUdp, 9999, false), "");
  EXPECT_EQ(src.reads(kUdp, false), 2);
  // A port that a later read lists is found, its miss forgotten.
  src.set(kUdp, false, {{9999, 100}});
  clk.advance(1s);
  EXPECT_EQ(cache.Owner(kUdp, 9999, false), "game.exe");
}

TEST_F(OwnerCacheTest, MissMemoryIsDiscardedAtThe20001stMiss) {
  uint16_t port = 10000;
  for (int i = 0; i < 20000; i++) {
    clk.advance(6ms);
    ASSERT_EQ(cache.Owner(kUdp, port++, false), "");
  }
  const uint16_t last = port - 1;
  int reads = src.reads(kUdp, false);
  ASSERT_EQ(reads, 20000);
  clk.advance(6ms);
  EXPECT_EQ(cache.Owner(kUdp, last, false), "");  // 20000 misses are still remembered
  EXPECT_EQ(src.reads(kUdp, false), reads);

  EXPECT_EQ(cache.Owner(kUdp, port, false), "");  // the 20001st
  clk.advance(6ms);
  EXPECT_EQ(cache.Owner(kUdp, last, false), "");  // forgotten: the table is read again
  EXPECT_EQ(src.reads(kUdp, false), reads + 2);
}

TEST_F(OwnerCacheTest, TableLargerThan64KiBIsReadWithTheSizeTheSystemAsked) {
  std::vector<row> rows;
  for (uint16_t p = 1; p <= 3000; p++) rows.push_back({p, 200});  // 72004 bytes of TCP rows
  rows.push_back({50000, 100});
  src.set(kTcp, false, rows);
  EXPECT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  EXPECT_EQ(src.reads(kTcp, false), 2);
}

TEST_F(OwnerCacheTest, FourthInsufficientBufferLeavesTheCacheUnchanged) {
  ASSERT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  src.set(kTcp, false, {});
  src.shortAnswers = 4;
  clk.advance(6s);
  EXPECT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1 + 4);
}

TEST_F(OwnerCacheTest, EachTableKeepsItsOwnEntriesAndReadTime) {
  ASSERT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  src.set(kTcp, false, {});
  src.set(kUdp, false, {{3074, 200}});
  clk.advance(10ms);
  EXPECT_EQ(cache.Owner(kUdp, 3074, false), "browser.exe");
  EXPECT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");  // untouched by the UDP read
  EXPECT_EQ(cache.Owner(kTcp, 50000, true), "other.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1);
}

TEST_F(OwnerCacheTest, ProcessListIsReusedFor2sAndReadAgainForUnknownIds) {
  ASSERT_EQ(cache.Owner(kTcp, 50000, false), "game.exe");
  clk.advance(2s);
  EXPECT_EQ(cache.Owner(kTcp, 443, false), "browser.exe");
  EXPECT_EQ(src.snapshots, 1);
  clk.advance(1ms);
  src.procs = {{100, "Renamed.exe"}, {200, "browser.exe"}};
  EXPECT_EQ(cache.Owner(kTcp, 50000, false), "renamed.exe");
  EXPECT_EQ(src.snapshots, 2);

  // A process that exited after the table read: a fresh list lacks it, every time.
  EXPECT_EQ(cache.Owner(kTcp, 50000, true), "");
  EXPECT_EQ(cache.Owner(kTcp, 50000, true), "");
  EXPECT_EQ(src.snapshots, 4);
}

TEST_F(OwnerCacheTest, RunningSetIsKeptFor3s) {
  runningExesCache running;
  auto first = running.get(clk, src);
  EXPECT_EQ(first, (std::map<std::string, bool>{{"browser.exe", true}, {"game.exe", true}, {"other.exe", true}}));
  src.procs = {{1, "New.exe"}, {2, "new.exe"}};
  clk.advance(3s);
  EXPECT_EQ(running.get(clk, src), first);
  EXPECT_EQ(src.snapshots, 1);
  clk.advance(1ms);
  EXPECT_EQ(running.get(clk, src), (std::map<std::string, bool>{{"new.exe", true}}));
  EXPECT_EQ(src.snapshots, 2);
}

// The system's tables with its process list, plus a name for process 0: Wine fills in no owning
// process for its sockets (0), so there a found port shows up as "no-owner".
class systemTablesSource final : public ownerSource {
 public:
  uint32_t tcpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    return systemOwnerSource().tcpTable(buf, size, af, tableClass);
  }
  uint32_t udpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    return systemOwnerSource().udpTable(buf, size, af, tableClass);
  }
  bool processes(std::vector<sys::ProcessEntry>& out) override {
    if (!systemOwnerSource().processes(out)) return false;
    bool zero = false;
    for (auto& e : out) zero |= e.pid == 0;
    if (!zero) out.push_back({0, "no-owner"});
    return true;
  }
};

// The real tables and process list of this system (Wine's own implementations in the Windows
// lane): the test finds its own sockets.
TEST(OwnerLookupSystemTest, FindsThisProgramAsOwnerOfItsSockets) {
#ifdef _WIN32
  const std::string self = "route_test.exe";
  const std::vector<std::string> owners = {self, "no-owner"};
#else
  const std::string self = "route_test";
  const std::vector<std::string> owners = {self};
#endif
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::acceptor tcp(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  systemTablesSource src;
  OwnerFunc owner = NewOwner(Clock::real(), src);
  auto isOurs = [&](const std::string& name) { return std::find(owners.begin(), owners.end(), name) != owners.end(); };
  EXPECT_PRED1(isOurs, owner(kUdp, udp.local_endpoint().port(), false));
  EXPECT_PRED1(isOurs, owner(kTcp, tcp.local_endpoint().port(), false));
  EXPECT_EQ(owner(kUdp, 1, false), "");  // nothing listens on UDP port 1

  boost::system::error_code ec;
  asio::ip::udp::socket udp6(io);
  udp6.open(asio::ip::udp::v6(), ec);
  if (!ec) udp6.bind(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) {
    EXPECT_PRED1(isOurs, owner(kUdp, udp6.local_endpoint().port(), true));
  }
  asio::ip::tcp::acceptor tcp6(io);
  tcp6.open(asio::ip::tcp::v6(), ec);
  if (!ec) tcp6.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) tcp6.listen(1, ec);
  if (!ec) {
    EXPECT_PRED1(isOurs, owner(kTcp, tcp6.local_endpoint().port(), true));
  }
  EXPECT_TRUE(RunningExes().count(self));
}

}  // namespace
}  // namespace orvik::route
