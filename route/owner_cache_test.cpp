#include "route/owner_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "sys/owner_tables.h"

namespace orvik::route {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

struct row {
  uint16_t port;
  uint32_t pid;
  // IPv6 rows: the local address. Unset, it is junk, which no IPv4 packet can come from.
  std::optional<std::array<uint8_t, 16>> local = std::nullopt;
};

// The four tables after the cache's rounds, as a packet gets them: at once, or, pending, after
// the refresher's round that follows.
std::string ask(ownerCache& c, uint8_t proto, uint16_t port, bool v6) {
  OwnerAnswer a = c.Owner(proto, port, v6);
  if (a.pending()) {
    c.refresh();
    a = c.Owner(proto, port, v6);
  }
  return a.pending() ? "<pending>" : std::string(a.name);
}
std::string now(ownerCache& c, uint8_t proto, uint16_t port, bool v6) {
  OwnerAnswer a = c.Owner(proto, port, v6);
  return a.pending() ? "<pending>" : std::string(a.name);
}

// Holds each process listing, once its copy is taken, until the test lets it go: a listing of
// the system that takes as long as the test wants.
struct listGate {
  static constexpr auto kGuard = 30s;  // only so that a fault fails the test instead of hanging it
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, released = 0;
  bool open = false;

  void pass() {
    std::unique_lock lk(mu);
    const int me = ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open || released >= me; });
  }
  bool waitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kGuard, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    released++;
    cv.notify_all();
  }
  void openAll() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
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
  bool namesOne = false;     // processName answers from `procs`, as the Linux port does
  listGate* gate = nullptr;  // set: each listing waits there once it has taken its copy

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
    if (gate) gate->pass();
    return true;
  }
  bool processName(uint32_t pid, std::string& name) override {
    if (!namesOne) return false;
    for (const auto& e : procs)
      if (e.pid == pid) {
        name = e.exeFile;
        return true;
      }
    return false;
  }
  // The whole table, as a system with no narrower lookup answers; what each read was told.
  uint32_t portTable(uint8_t proto, uint16_t port, void* buf, uint32_t* size, uint32_t af, bool* whole,
                     const OwnerFlow* flow) override {
    flows.push_back({proto, port, af == sys::kAfInet6, flow ? std::optional(*flow) : std::nullopt});
    return ownerSource::portTable(proto, port, buf, size, af, whole, flow);
  }
  struct portRead {
    uint8_t proto;
    uint16_t port;
    bool v6;
    std::optional<OwnerFlow> flow;
  };
  std::vector<portRead> flows;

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
      if (v6 && rows[i].local) memcpy(r, rows[i].local->data(), 16);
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
  EXPECT_EQ(ask(cache, kTcp, 50000, false), "game.exe");
  EXPECT_EQ(ask(cache, kTcp, 443, false), "browser.exe");
  EXPECT_EQ(ask(cache, kUdp, 3074, false), "game.exe");
  EXPECT_EQ(ask(cache, kTcp, 50000, true), "other.exe");
  EXPECT_EQ(ask(cache, kUdp, 3074, true), "other.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1);  // the second TCP port was served from the same read
  EXPECT_EQ(src.snapshots, 1);
}

TEST_F(OwnerCacheTest, NewPortsReadCarriesTheAskingPacketsAddresses) {
  OwnerFlow f;
  f.local = {10, 66, 66, 2};
  f.remote = {203, 0, 113, 7};
  f.remotePort = 7777;
  src.set(kUdp, false, {{3074, 100}, {4000, 200}});
  EXPECT_TRUE(cache.OwnerOfFlow(kUdp, 4000, false, f).pending());
  cache.refresh();
  EXPECT_EQ(now(cache, kUdp, 4000, false), "browser.exe");
  ASSERT_EQ(src.flows.size(), 1u);
  ASSERT_TRUE(src.flows[0].flow);
  EXPECT_EQ(std::tuple(src.flows[0].port, src.flows[0].v6), std::tuple(uint16_t(4000), false));
  EXPECT_EQ(std::tuple(src.flows[0].flow->local, src.flows[0].flow->remote, src.flows[0].flow->remotePort),
            std::tuple(f.local, f.remote, f.remotePort));

  // An IPv4 port that no IPv4 socket holds: the IPv6 table's read for a dual-stack socket is
  // not about that IPv4 packet.
  src.flows.clear();
  clk.advance(6ms);
  EXPECT_TRUE(cache.OwnerOfFlow(kUdp, 4001, false, f).pending());
  cache.refresh();
  ASSERT_EQ(src.flows.size(), 2u);
  EXPECT_TRUE(src.flows[0].flow && !src.flows[0].v6);
  EXPECT_TRUE(!src.flows[1].flow && src.flows[1].v6);

  // The read again after 5 s is about the port, whoever asks.
  src.flows.clear();
  clk.advance(5001ms);
  EXPECT_EQ(now(cache, kUdp, 4000, false), "browser.exe");
  cache.refresh();
  ASSERT_FALSE(src.flows.empty());
  EXPECT_FALSE(src.flows[0].flow);
}

TEST_F(OwnerCacheTest, NewPortRereadsTheTableOnceItIsOlderThan5ms) {
  ASSERT_EQ(ask(cache, kUdp, 3074, false), "game.exe");
  src.set(kUdp, false, {{3074, 100}, {3075, 200}});

  clk.advance(5ms);  // exactly 5 ms: not yet older, so the port waits for the next read
  EXPECT_EQ(ask(cache, kUdp, 3075, false), "<pending>");
  EXPECT_EQ(cache.refresh(), std::optional<Clock::Duration>(1ns));
  EXPECT_EQ(src.reads(kUdp, false), 1);
  clk.advance(1ms);
  EXPECT_EQ(ask(cache, kUdp, 3075, false), "browser.exe");
  EXPECT_EQ(src.reads(kUdp, false), 2);
}

TEST_F(OwnerCacheTest, FoundPortsRereadTheirTableAfter5s) {
  ASSERT_EQ(ask(cache, kTcp, 50000, false), "game.exe");
  src.set(kTcp, false, {{50000, 200}});
  clk.advance(5s);
  EXPECT_EQ(ask(cache, kTcp, 50000, false), "game.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1);
  // Older: answered from what is known at once, and read again on the refresher's task.
  clk.advance(1ms);
  EXPECT_EQ(now(cache, kTcp, 50000, false), "game.exe");
  cache.refresh();
  EXPECT_EQ(src.reads(kTcp, false), 2);
  EXPECT_EQ(now(cache, kTcp, 50000, false), "browser.exe");
}

TEST_F(OwnerCacheTest, PortGoneAtTheRereadIsUnknown) {
  ASSERT_EQ(ask(cache, kTcp, 443, false), "browser.exe");
  src.set(kTcp, false, {});
  clk.advance(6s);
  EXPECT_EQ(now(cache, kTcp, 443, false), "browser.exe");
  cache.refresh();
  EXPECT_EQ(now(cache, kTcp, 443, false), "");  // gone at the 5 s re-read: a miss
  EXPECT_EQ(src.reads(kTcp, false), 2);
}

TEST_F(OwnerCacheTest, UnknownPortIsRememberedFor1s) {
  EXPECT_EQ(ask(cache, kUdp, 9999, false), "");
  EXPECT_EQ(src.reads(kUdp, false), 1);
  clk.advance(999ms);
  EXPECT_EQ(ask(cache, kUdp, 9999, false), "");
  EXPECT_EQ(src.reads(kUdp, false), 1);
  clk.advance(1ms);
  EXPECT_EQ(ask(cache, kUdp, 9999, false), "");
  EXPECT_EQ(src.reads(kUdp, false), 2);
  // A port that a later read lists is found, its miss forgotten.
  src.set(kUdp, false, {{9999, 100}});
  clk.advance(1s);
  EXPECT_EQ(ask(cache, kUdp, 9999, false), "game.exe");
}

TEST_F(OwnerCacheTest, MissMemoryIsDiscardedAtThe20001stMiss) {
  uint16_t port = 10000;
  for (int i = 0; i < 20000; i++) {
    clk.advance(6ms);
    ASSERT_EQ(ask(cache, kUdp, port++, false), "");
  }
  const uint16_t last = port - 1;
  int reads = src.reads(kUdp, false);
  ASSERT_EQ(reads, 20000);
  clk.advance(6ms);
  EXPECT_EQ(ask(cache, kUdp, last, false), "");  // 20000 misses are still remembered
  EXPECT_EQ(src.reads(kUdp, false), reads);

  EXPECT_EQ(ask(cache, kUdp, port, false), "");  // the 20001st
  clk.advance(6ms);
  EXPECT_EQ(ask(cache, kUdp, last, false), "");  // forgotten: the table is read again
  EXPECT_EQ(src.reads(kUdp, false), reads + 2);
}

TEST_F(OwnerCacheTest, TableLargerThan64KiBIsReadWithTheSizeTheSystemAsked) {
  std::vector<row> rows;
  for (uint16_t p = 1; p <= 3000; p++) rows.push_back({p, 200});  // 72004 bytes of TCP rows
  rows.push_back({50000, 100});
  src.set(kTcp, false, rows);
  EXPECT_EQ(ask(cache, kTcp, 50000, false), "game.exe");
  EXPECT_EQ(src.reads(kTcp, false), 2);
}

TEST_F(OwnerCacheTest, FourthInsufficientBufferLeavesTheCacheUnchanged) {
  ASSERT_EQ(ask(cache, kTcp, 50000, false), "game.exe");
  src.set(kTcp, false, {});
  src.shortAnswers = 4;
  clk.advance(6s);
  EXPECT_EQ(now(cache, kTcp, 50000, false), "game.exe");
  cache.refresh();
  EXPECT_EQ(now(cache, kTcp, 50000, false), "game.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1 + 4);
  // The failed read counts as the re-read: the next one comes 5 s later.
  EXPECT_EQ(now(cache, kTcp, 50000, false), "game.exe");
  cache.refresh();
  EXPECT_EQ(src.reads(kTcp, false), 1 + 4);
}

TEST_F(OwnerCacheTest, EachTableKeepsItsOwnEntriesAndReadTime) {
  ASSERT_EQ(ask(cache, kTcp, 50000, false), "game.exe");
  src.set(kTcp, false, {});
  src.set(kUdp, false, {{3074, 200}});
  clk.advance(10ms);
  EXPECT_EQ(ask(cache, kUdp, 3074, false), "browser.exe");
  EXPECT_EQ(ask(cache, kTcp, 50000, false), "game.exe");  // untouched by the UDP read
  EXPECT_EQ(ask(cache, kTcp, 50000, true), "other.exe");
  EXPECT_EQ(src.reads(kTcp, false), 1);
}

TEST_F(OwnerCacheTest, ProcessListIsReusedFor2sAndReadAgainForUnknownIds) {
  ASSERT_EQ(ask(cache, kTcp, 50000, false), "game.exe");
  clk.advance(2s);
  EXPECT_EQ(ask(cache, kTcp, 443, false), "browser.exe");
  EXPECT_EQ(src.snapshots, 1);
  clk.advance(1ms);
  src.procs = {{100, "Renamed.exe"}, {200, "browser.exe"}};
  EXPECT_EQ(now(cache, kTcp, 50000, false), "game.exe");  // at once; the list is read behind it
  cache.refresh();
  EXPECT_EQ(src.snapshots, 2);
  EXPECT_EQ(now(cache, kTcp, 50000, false), "renamed.exe");

  // A process that exited after the table read: a fresh list lacks it. The port then counts as
  // a miss for 1 s, so that its packets do not read the list again one by one.
  EXPECT_EQ(ask(cache, kTcp, 50000, true), "");
  EXPECT_EQ(src.snapshots, 3);
  EXPECT_EQ(ask(cache, kTcp, 50000, true), "");
  EXPECT_EQ(src.snapshots, 3);
}

// An IPv4 packet whose port has no IPv4 socket: a dual-stack IPv6 socket on that port owns it
// when it is bound to :: or to a v4-mapped address. Both IPv6 row layouts.
TEST_F(OwnerCacheTest, DualStackSocketOwnsItsIPv4Port) {
  const std::array<uint8_t, 16> any{};
  const std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 5};
  const std::array<uint8_t, 16> loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<uint8_t, 16> global{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  struct Case {
    const char* name;
    uint8_t proto;
    std::array<uint8_t, 16> local;
    std::string want;
  };
  const Case cases[] = {
      {"UDP on ::", kUdp, any, "dual.exe"},
      {"UDP on a v4-mapped address", kUdp, mapped, "dual.exe"},
      {"UDP on ::1", kUdp, loop6, ""},
      {"UDP on a global IPv6 address", kUdp, global, ""},
      {"TCP on ::", kTcp, any, "dual.exe"},
      {"TCP on a v4-mapped address", kTcp, mapped, "dual.exe"},
      {"TCP on ::1", kTcp, loop6, ""},
  };
  uint16_t port = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src.procs.push_back({400, "Dual.exe"});
    src.set(c.proto, true, {{1, 300}, {port, 400, c.local}});
    const int v4Reads = src.reads(c.proto, false), v6Reads = src.reads(c.proto, true);
    clk.advance(10ms);
    EXPECT_EQ(ask(cache, c.proto, port, false), c.want);
    // One miss: the IPv4 table, then the IPv6 one, in the same round of the refresher.
    EXPECT_EQ(src.reads(c.proto, false), v4Reads + 1);
    EXPECT_EQ(src.reads(c.proto, true), v6Reads + 1);
    EXPECT_EQ(ask(cache, c.proto, port, true), "dual.exe");  // its IPv6 packets, as ever
    port++;
  }
  // An IPv4 socket on the port wins over the dual-stack one.
  src.set(kUdp, false, {{port, 100}});
  src.set(kUdp, true, {{port, 400, any}});
  clk.advance(10ms);
  EXPECT_EQ(ask(cache, kUdp, port, false), "game.exe");
}

TEST_F(OwnerCacheTest, AnsweredPendingPortsCallTheListener) {
  int calls = 0;
  cache.SetListener([&] { calls++; });
  EXPECT_TRUE(cache.Owner(kUdp, 3074, false).pending());
  EXPECT_TRUE(cache.Owner(kUdp, 9999, false).pending());
  cache.refresh();  // one round answers both: one known, one unknown
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(now(cache, kUdp, 3074, false), "game.exe");
  EXPECT_EQ(now(cache, kUdp, 9999, false), "");
  cache.refresh();  // nothing was pending
  EXPECT_EQ(calls, 1);
  cache.SetListener({});
  clk.advance(2s);
  EXPECT_TRUE(cache.Owner(kUdp, 9999, false).pending());
  cache.refresh();
  EXPECT_EQ(calls, 1);
}

// NewOwner's own task answers a pending port and calls the listener.
TEST_F(OwnerCacheTest, RefresherTaskAnswersPendingPorts) {
  OwnerFunc owner = NewOwner(Clock::real(), src);
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
  owner.SetListener([&] {
    std::lock_guard lk(mu);
    called = true;
    cv.notify_all();
  });
  OwnerAnswer first = owner(kUdp, 3074, false);
  if (first.pending()) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return called; });
  }
  EXPECT_EQ(owner(kUdp, 3074, false).name, "game.exe");
  owner.SetListener({});
}

// The whole process list, read in the background once it is older than 2 s, is read on a task
// of its own: a new port's lookup and its process's name are answered while that reading is
// held, and what the refresher named meanwhile outlives the older listing's publication.
TEST_F(OwnerCacheTest, NewPortIsAnsweredWhileTheProcessListIsRead) {
  listGate gate;
  src.namesOne = true;
  src.gate = &gate;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto answered = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, listGate::kGuard, [&] { return calls >= n; });
  };
  ownerCache c{clk, src};
  struct opener {
    listGate& g;
    ~opener() { g.openAll(); }  // before the cache's destructor waits for its lister
  } open{gate};
  c.SetListener([&] {
    std::lock_guard lk(mu);
    calls++;
    cv.notify_all();
  });
  c.start();

  // A port first, its process named alone: no listing yet, so the next answer asks for one.
  ASSERT_TRUE(c.Owner(kUdp, 3074, false).pending());
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(src.snapshots, 0);
  src.procs[0].exeFile = "Renamed.exe";  // what the listing will say of process 100
  const Clock::Mono listStart = clk.now();
  EXPECT_EQ(now(c, kUdp, 3074, false), "game.exe");
  ASSERT_TRUE(gate.waitEntered(1));
  EXPECT_EQ(src.snapshots, 1);

  // A new program's port while the listing is held: answered, named alone.
  src.procs.push_back({500, "New.exe"});
  src.set(kTcp, false, {{50000, 100}, {443, 200}, {6000, 500}});
  clk.advance(1500ms);
  OwnerFlow f;
  f.local = {10, 66, 66, 2};
  f.remote = {203, 0, 113, 7};
  f.remotePort = 443;
  ASSERT_TRUE(c.OwnerOfFlow(kTcp, 6000, false, f).pending());
  ASSERT_TRUE(answered(2)) << "the new port waited for the process listing";
  EXPECT_EQ(now(c, kTcp, 6000, false), "new.exe");

  // Released: the older listing is published, and the process named meanwhile, which it
  // lacks, still answers.
  gate.release();
  for (auto until = std::chrono::steady_clock::now() + listGate::kGuard;
       now(c, kUdp, 3074, false) != "renamed.exe" && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_EQ(now(c, kUdp, 3074, false), "renamed.exe");
  EXPECT_EQ(now(c, kTcp, 6000, false), "new.exe");
  EXPECT_EQ(src.snapshots, 1);

  // The listing counts from when its reading began: 2 s after that it is stale and read again.
  clk.advance(listStart + 2001ms - clk.now());
  EXPECT_EQ(now(c, kTcp, 6000, false), "new.exe");
  EXPECT_TRUE(gate.waitEntered(2));
  EXPECT_EQ(src.snapshots, 2);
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
  uint32_t portTable(uint8_t proto, uint16_t port, void* buf, uint32_t* size, uint32_t af, bool* whole,
                     const OwnerFlow* flow) override {
    return systemOwnerSource().portTable(proto, port, buf, size, af, whole, flow);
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
  auto cache = newOwnerCache(Clock::real(), src);
  // As the engine does with a held packet: asked again after each round until answered.
  auto owner = [&](uint8_t proto, uint16_t port, bool v6) {
    for (;;) {
      OwnerAnswer a = cache->Owner(proto, port, v6);
      if (!a.pending()) return std::string(a.name);
      if (auto due = cache->refresh()) std::this_thread::sleep_for(*due);
    }
  };
  auto ownerOfFlow = [&](uint8_t proto, uint16_t port, const OwnerFlow& f) {
    for (;;) {
      OwnerAnswer a = cache->OwnerOfFlow(proto, port, false, f);
      if (!a.pending()) return std::string(a.name);
      if (auto due = cache->refresh()) std::this_thread::sleep_for(*due);
    }
  };
  auto isOurs = [&](const std::string& name) { return std::find(owners.begin(), owners.end(), name) != owners.end(); };
  EXPECT_PRED1(isOurs, owner(kUdp, udp.local_endpoint().port(), false));
  EXPECT_PRED1(isOurs, owner(kTcp, tcp.local_endpoint().port(), false));
  EXPECT_EQ(owner(kUdp, 1, false), "");  // nothing listens on UDP port 1

  // Connected sockets, asked by a packet of theirs (on Linux looked up by their addresses), and
  // by a packet whose addresses name no socket (the port's table answers).
  tcp.listen();
  asio::ip::udp::socket udpConn(io, asio::ip::udp::v4());
  udpConn.connect(udp.local_endpoint());
  asio::ip::tcp::socket tcpConn(io);
  tcpConn.connect(tcp.local_endpoint());
  OwnerFlow loop;
  loop.local = {127, 0, 0, 1};
  loop.remote = {127, 0, 0, 1};
  OwnerFlow toUdp = loop, toTcp = loop, toNobody = loop;
  toUdp.remotePort = udp.local_endpoint().port();
  toTcp.remotePort = tcp.local_endpoint().port();
  toNobody.remotePort = 1;
  EXPECT_PRED1(isOurs, ownerOfFlow(kUdp, udpConn.local_endpoint().port(), toUdp));
  EXPECT_PRED1(isOurs, ownerOfFlow(kTcp, tcpConn.local_endpoint().port(), toTcp));
  asio::ip::udp::socket udpElsewhere(io, asio::ip::udp::v4());
  udpElsewhere.connect(udp.local_endpoint());
  EXPECT_PRED1(isOurs, ownerOfFlow(kUdp, udpElsewhere.local_endpoint().port(), toNobody));
  EXPECT_EQ(ownerOfFlow(kUdp, 1, toNobody), "");

  boost::system::error_code ec;
  asio::ip::udp::socket udp6(io);
  udp6.open(asio::ip::udp::v6(), ec);
  if (!ec) udp6.bind(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) {
    EXPECT_PRED1(isOurs, owner(kUdp, udp6.local_endpoint().port(), true));
    // A connected IPv6 socket, asked by a packet of its own.
    asio::ip::udp::socket udp6Conn(io, asio::ip::udp::v6());
    udp6Conn.connect(udp6.local_endpoint());
    OwnerFlow f6;
    f6.local = asio::ip::address_v6::loopback().to_bytes();
    f6.remote = f6.local;
    f6.remotePort = udp6.local_endpoint().port();
    OwnerAnswer a;
    while ((a = cache->OwnerOfFlow(kUdp, udp6Conn.local_endpoint().port(), true, f6)).pending())
      if (auto due = cache->refresh()) std::this_thread::sleep_for(*due);
    EXPECT_PRED1(isOurs, std::string(a.name));
  }
  asio::ip::tcp::acceptor tcp6(io);
  tcp6.open(asio::ip::tcp::v6(), ec);
  if (!ec) tcp6.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) tcp6.listen(1, ec);
  if (!ec) {
    EXPECT_PRED1(isOurs, owner(kTcp, tcp6.local_endpoint().port(), true));
  }
#ifndef _WIN32
  // A dual-stack socket (IPv6, IPV6_V6ONLY off, on ::) owns its port for IPv4 too.
  asio::ip::udp::socket dual(io);
  dual.open(asio::ip::udp::v6(), ec);
  if (!ec) dual.set_option(asio::ip::v6_only(false), ec);
  if (!ec) dual.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) {
    EXPECT_PRED1(isOurs, owner(kUdp, dual.local_endpoint().port(), false));
  }
#endif
  EXPECT_TRUE(RunningExes().count(self));
}

}  // namespace
}  // namespace orvik::route
