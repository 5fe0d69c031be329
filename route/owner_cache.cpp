#include "route/owner_cache.h"

#include <cstring>

#include "base/text.h"
#include "sys/owner_tables.h"

namespace orvik::route {

namespace {

constexpr auto kFoundReread = 5s;     // a table whose ports are found is read again after this
constexpr auto kMissReread = 5ms;     // ... and while ports are missing, at most this often
constexpr auto kMissMemory = 1s;      // a port that stayed unknown is answered from memory
constexpr auto kProcsFresh = 2s;      // the process list is reused for this long
constexpr auto kRunningFresh = 3s;    // the running set of the state report
constexpr size_t kMaxMisses = 20000;  // beyond this the miss memory is discarded whole

constexpr uint32_t kFirstTableSize = 65536;
constexpr int kTableAttempts = 4;

// Row size, local port offset and process id offset of each table (Windows' row structures).
struct rowLayout {
  size_t size, port, pid;
};
constexpr rowLayout kTcp4{24, 8, 20};   // MIB_TCPROW_OWNER_PID
constexpr rowLayout kUdp4{12, 4, 8};    // MIB_UDPROW_OWNER_PID
constexpr rowLayout kTcp6{56, 20, 52};  // MIB_TCP6ROW_OWNER_PID
constexpr rowLayout kUdp6{28, 20, 24};  // MIB_UDP6ROW_OWNER_PID

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

class systemSource final : public ownerSource {
 public:
  uint32_t tcpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    return sys::extendedTcpTable(buf, size, false, af, tableClass);
  }
  uint32_t udpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    return sys::extendedUdpTable(buf, size, false, af, tableClass);
  }
  bool processes(std::vector<sys::ProcessEntry>& out) override { return sys::processSnapshot(out); }
};

}  // namespace

ownerSource& systemOwnerSource() {
  static systemSource s;
  return s;
}

ownerCache::ownerCache(Clock& clock, ownerSource& source) : clk(clock), src(source) {}

std::string ownerCache::Owner(uint8_t proto, uint16_t port, bool v6) {
  std::lock_guard lk(mu);
  const portKey key{proto, port, v6};
  const portKey tableKey{proto, 0, v6};
  Clock::Mono now = clk.now();

  auto lookup = [&]() -> std::optional<uint32_t> {
    auto it = ports.find(key);
    if (it == ports.end()) return std::nullopt;
    return it->second;
  };
  auto lastRead = [&]() -> std::optional<Clock::Mono> {
    auto it = read.find(tableKey);
    if (it == read.end()) return std::nullopt;
    return it->second;
  };

  std::optional<uint32_t> pid = lookup();
  if (pid && olderThan(lastRead(), now, kFoundReread)) {
    readTable(proto, v6);
    read[tableKey] = now;
    pid = lookup();
  }
  if (!pid) {
    auto miss = misses.find(key);
    if (miss != misses.end() && now - miss->second < kMissMemory) return {};
    bool reread = false;
    if (olderThan(lastRead(), now, kMissReread)) {
      readTable(proto, v6);
      read[tableKey] = now;
      reread = true;
    }
    pid = lookup();
    if (!pid) {
      if (reread) misses[key] = now;
      if (misses.size() > kMaxMisses) misses = {};
      return {};
    }
  }

  auto name = procs.find(*pid);
  if (name != procs.end() && !olderThan(procsRead, now, kProcsFresh)) return name->second;
  // An identifier the list does not hold reads the list again, on every such lookup.
  readProcs();
  name = procs.find(*pid);
  return name == procs.end() ? std::string() : name->second;
}

void ownerCache::readTable(uint8_t proto, bool v6) {
  const bool tcp = proto == 6;
  const uint32_t af = v6 ? sys::kAfInet6 : sys::kAfInet;
  const uint32_t tableClass = tcp ? sys::kTcpTableOwnerPidAll : sys::kUdpTableOwnerPid;
  const rowLayout row = tcp ? (v6 ? kTcp6 : kTcp4) : (v6 ? kUdp6 : kUdp4);

  uint32_t size = kFirstTableSize;
  std::vector<uint8_t> buf;
  bool ok = false;
  for (int attempt = 0; attempt < kTableAttempts; attempt++) {
    buf.assign(size, 0);
    uint32_t rc = tcp ? src.tcpTable(buf.data(), &size, af, tableClass) : src.udpTable(buf.data(), &size, af, tableClass);
    if (rc == 0) {
      ok = true;
      break;
    }
    if (rc != sys::kErrorInsufficientBuffer) return;  // the size the system asked for comes next
  }
  if (!ok) return;

  std::erase_if(ports, [&](const auto& e) { return e.first.proto == proto && e.first.v6 == v6; });
  if (buf.size() < 4) return;
  const uint32_t count = le32(buf.data());
  size_t at = 4;
  for (uint32_t i = 0; i < count && at + row.size <= buf.size(); i++, at += row.size) {
    const uint8_t* r = buf.data() + at;
    // The port field carries the port in network order in its two low-addressed bytes.
    const uint16_t port = uint16_t(r[row.port] << 8 | r[row.port + 1]);
    const portKey k{proto, port, v6};
    ports[k] = le32(r + row.pid);
    misses.erase(k);
  }
}

void ownerCache::readProcs() {
  if (!src.processes(snapshot)) return;
  std::unordered_map<uint32_t, std::string> fresh;
  fresh.reserve(snapshot.size());
  for (const sys::ProcessEntry& e : snapshot) fresh[e.pid] = toLower(e.exeFile);
  procs = std::move(fresh);
  procsRead = clk.now();
}

std::map<std::string, bool> ownerCache::readProcessNames() {
  std::lock_guard lk(mu);
  readProcs();
  std::map<std::string, bool> names;
  for (const auto& [pid, name] : procs) names[name] = true;
  return names;
}

std::unique_ptr<ownerCache> newOwnerCache(Clock& clock, ownerSource& src) {
  return std::make_unique<ownerCache>(clock, src);
}

OwnerFunc NewOwner(Clock& clock, ownerSource& src) {
  std::shared_ptr<ownerCache> c = newOwnerCache(clock, src);
  return [c](uint8_t proto, uint16_t port, bool v6) { return c->Owner(proto, port, v6); };
}

std::map<std::string, bool> RunningExes(ownerSource& src) {
  // A failed snapshot leaves the new cache's list empty, and so the set.
  return newOwnerCache(Clock::real(), src)->readProcessNames();
}

std::map<std::string, bool> runningExesCache::get(Clock& clock, ownerSource& src) {
  Clock::Mono now = clock.now();
  if (!made || now - *made > kRunningFresh) {
    set = RunningExes(src);
    made = now;
  }
  return set;
}

std::map<std::string, bool> runningExesCached(Clock& clock, ownerSource& src) {
  static runningExesCache cache;
  return cache.get(clock, src);
}

}  // namespace orvik::route
