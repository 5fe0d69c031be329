#include "route/owner_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "base/text.h"
#include "sys/owner_tables.h"

namespace orvik::route {

namespace {

constexpr uint32_t kFoundRereadMs = 5000;  // a port found is read again after this
constexpr auto kMissReread = 5ms;          // a table is read at most this often for unknown ports
constexpr uint32_t kMissMemoryMs = 1000;   // a port that stayed unknown is answered from memory
constexpr auto kProcsFresh = 2s;           // the process list is reused for this long
constexpr auto kRunningFresh = 3s;         // the running set of the state report
constexpr size_t kMaxMisses = 20000;       // beyond this the miss memory is discarded whole

constexpr uint32_t kFirstTableSize = 65536;
constexpr int kTableAttempts = 4;

// Row size, local port offset and process id offset of each table (Windows' row structures).
// The IPv6 rows start with the 16-byte local address.
struct rowLayout {
  size_t size, port, pid;
};
constexpr rowLayout kTcp4{24, 8, 20};   // MIB_TCPROW_OWNER_PID
constexpr rowLayout kUdp4{12, 4, 8};    // MIB_UDPROW_OWNER_PID
constexpr rowLayout kTcp6{56, 20, 52};  // MIB_TCP6ROW_OWNER_PID
constexpr rowLayout kUdp6{28, 20, 24};  // MIB_UDP6ROW_OWNER_PID


// An IPv6 socket that also carries IPv4: bound to :: or to a v4-mapped address (::ffff:a.b.c.d).
bool carriesIPv4(const uint8_t* addr) {
  for (int i = 0; i < 10; i++)
    if (addr[i] != 0) return false;
  const bool any = addr[10] == 0 && addr[11] == 0 && !std::memcmp(addr + 12, "\0\0\0\0", 4);
  return any || (addr[10] == 0xff && addr[11] == 0xff);
}

// a happened no earlier than b, both milliseconds before `now` (wrapping counters).
bool notBefore(uint32_t a, uint32_t b, uint32_t now) { return now - a <= now - b; }

class systemSource final : public ownerSource {
 public:
  uint32_t tcpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    return sys::extendedTcpTable(buf, size, false, af, tableClass);
  }
  uint32_t udpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) override {
    return sys::extendedUdpTable(buf, size, false, af, tableClass);
  }
  uint32_t portTable(uint8_t proto, uint16_t port, void* buf, uint32_t* size, uint32_t af, bool* whole,
                     const OwnerFlow* flow) override {
    if (!flow) return sys::portOwnerTable(proto == 6, port, buf, size, af, whole, nullptr);
    sys::socketFlow f;
    std::memcpy(f.local, flow->local.data(), sizeof f.local);
    std::memcpy(f.remote, flow->remote.data(), sizeof f.remote);
    f.remotePort = flow->remotePort;
    return sys::portOwnerTable(proto == 6, port, buf, size, af, whole, &f);
  }
  bool processes(std::vector<sys::ProcessEntry>& out) override { return sys::processSnapshot(out); }
  bool processName(uint32_t pid, std::string& name) override { return sys::processName(pid, name); }
};

}  // namespace

uint32_t ownerSource::portTable(uint8_t proto, uint16_t, void* buf, uint32_t* size, uint32_t af, bool* whole,
                               const OwnerFlow*) {
  *whole = true;
  return proto == 6 ? tcpTable(buf, size, af, sys::kTcpTableOwnerPidAll) : udpTable(buf, size, af, sys::kUdpTableOwnerPid);
}

bool ownerSource::processName(uint32_t, std::string&) { return false; }

ownerSource& systemOwnerSource() {
  static systemSource s;
  return s;
}

ownerCache::ownerCache(Clock& clock, ownerSource& source) : clk(clock), src(source), base(clock.now()) {
  slots = static_cast<slot*>(std::calloc(kDualBase + 2 * kPorts, sizeof(slot)));
  if (!slots) throw std::bad_alloc();
  procs.store(new procSnapshot);
  pending.reserve(64);
  verify.reserve(64);
}

ownerCache::~ownerCache() {
  {
    std::lock_guard lk(reqMu);
    stopping = true;
  }
  reqCv.notify_all();
  listCv.notify_all();
  if (task.joinable()) task.join();
  if (lister.joinable()) lister.join();
  delete procs.load();
  std::free(slots);
}

size_t ownerCache::index(uint8_t proto, uint16_t port, bool v6) {
  return (proto == 6 ? 0 : 2 * kPorts) + (v6 ? kPorts : 0) + port;
}

uint32_t ownerCache::msNow(Clock::Mono now) const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - base).count();
  return uint32_t(d < 0 ? 0 : d) + 1;
}

OwnerAnswer ownerCache::Owner(uint8_t proto, uint16_t port, bool v6) { return lookup(proto, port, v6, nullptr); }

OwnerAnswer ownerCache::OwnerOfFlow(uint8_t proto, uint16_t port, bool v6, const OwnerFlow& flow) {
  return lookup(proto, port, v6, &flow);
}

OwnerAnswer ownerCache::lookup(uint8_t proto, uint16_t port, bool v6, const OwnerFlow* flow) {
  if (proto != 6 && proto != 17) return {};
  const Clock::Mono now = clk.now();
  const uint32_t ms = msNow(now);
  const size_t idx = index(proto, port, v6);

  size_t found = idx;
  uint32_t pid1 = load(slots[idx].pid);
  if (!pid1 && !v6) {
    found = dualIndex(proto, port);
    pid1 = load(slots[found].pid);
  }
  if (pid1) {
    // Counted in the current epoch, so that the snapshot read stays until the count drops.
    uint32_t e;
    for (;;) {
      e = epoch.load();
      readers[e & 1].fetch_add(1);
      if (epoch.load() == e) break;
      readers[e & 1].fetch_sub(1);
    }
    const procSnapshot* p = procs.load();
    auto it = p->names.find(pid1 - 1);
    const bool have = it != p->names.end();
    const std::string_view name = have ? it->second : std::string_view();
    const bool listStale = !p->read || now - *p->read > kProcsFresh;
    const bool askList = have && listStale && !p->asked.exchange(true);
    readers[e & 1].fetch_sub(1);
    if (have) {
      if (askList) askProcs();
      slot& s = slots[found];
      if (ms - load(s.checked) > kFoundRereadMs && !std::atomic_ref<uint32_t>(s.asked).exchange(1)) askVerify(found);
      return OwnerAnswer::Known(name);
    }
  }
  const uint32_t missed = load(slots[idx].missed);
  if (missed && ms - missed < kMissMemoryMs) return {};
  ask(idx, now, flow);
  return OwnerAnswer::Pending();
}

void ownerCache::ask(size_t idx, Clock::Mono now, const OwnerFlow* flow) {
  {
    std::lock_guard lk(reqMu);
    pending.try_emplace(idx, question{now, flow ? *flow : OwnerFlow{}, flow != nullptr});
  }
  reqCv.notify_one();
}

void ownerCache::askVerify(size_t idx) {
  {
    std::lock_guard lk(reqMu);
    verify.push_back(idx);
  }
  reqCv.notify_one();
}

void ownerCache::askProcs() {
  {
    std::lock_guard lk(reqMu);
    procsWanted = true;
  }
  (backgroundLists ? listCv : reqCv).notify_one();
}

void ownerCache::SetListener(std::function<void()> fn) {
  std::lock_guard lk(listenMu);
  listener = std::move(fn);
}

bool ownerCache::decode(size_t idx, uint8_t& proto, uint16_t& port, bool& v6) {
  const bool dual = idx >= kDualBase;
  const size_t i = dual ? idx - kDualBase : idx;
  proto = (dual ? i / kPorts : i / (2 * kPorts)) == 0 ? 6 : 17;
  port = uint16_t(i % kPorts);
  v6 = !dual && (i / kPorts) % 2 == 1;
  return dual;
}

uint32_t ownerCache::owned(size_t idx, uint8_t proto, uint16_t port, bool v6) const {
  uint32_t p = load(slots[idx].pid);
  return p || v6 ? p : load(slots[dualIndex(proto, port)].pid);
}

// A round in three phases: the found ports due a re-read, the ports nobody knew, then the names
// of the processes that own what the reads found.
std::optional<Clock::Duration> ownerCache::refresh() {
  std::lock_guard rl(refreshMu);
  const Clock::Mono now = clk.now();
  const uint32_t ms = msNow(now);
  std::unordered_map<size_t, question> want;
  std::vector<size_t> check;
  bool wantProcs;
  {
    std::lock_guard lk(reqMu);
    want.swap(pending);
    check.swap(verify);
    wantProcs = procsWanted && !backgroundLists;
    if (wantProcs) procsWanted = false;
  }

  rereadFound(check, ms);
  unknownRound round = readUnknown(want, now, ms);
  if (!round.resolved.empty() || wantProcs) round.answered |= nameOwners(round.resolved, wantProcs, ms);

  if (!round.keep.empty()) {
    std::lock_guard lk(reqMu);
    for (const auto& [idx, q] : round.keep) pending.try_emplace(idx, q);
  }
  if (round.answered) {
    std::lock_guard lk(listenMu);
    if (listener) listener();
  }
  return round.due;
}

// Ports found more than 5 s after their last read: read again; gone now, they count as a miss.
void ownerCache::rereadFound(const std::vector<size_t>& check, uint32_t ms) {
  for (size_t idx : check) {
    uint8_t proto;
    uint16_t port;
    bool v6;
    const bool dual = decode(idx, proto, port, v6);
    readPort(proto, port, v6, ms);
    if (!v6 && !load(slots[index(proto, port, false)].pid)) readPort(proto, port, true, ms);
    store(slots[idx].asked, 0);
    // A failed read counts as the re-read too: the next comes 5 s later, not with the next packet.
    if (load(slots[idx].pid)) store(slots[idx].checked, ms);
    const size_t key = dual ? index(proto, port, false) : idx;
    if (!owned(key, proto, port, v6)) missAt(key, ms);
  }
}

// Ports nobody knew: each table read at most every 5 ms for them; a port asked for before a
// read of this round is answered by that read.
ownerCache::unknownRound ownerCache::readUnknown(const std::unordered_map<size_t, question>& want, Clock::Mono now,
                                                 uint32_t ms) {
  unknownRound r;
  bool readNow[4] = {};
  for (const auto& [idx, q] : want) {
    uint8_t proto;
    uint16_t port;
    bool v6;
    decode(idx, proto, port, v6);
    const Clock::Mono asked = q.asked;
    const uint32_t askedMs = msNow(asked);
    const slot& s = slots[idx];
    const slot& dual = slots[dualIndex(proto, port)];
    const bool listedSince = load(s.pid) ? notBefore(load(s.checked), askedMs, ms)
                                         : !v6 && load(dual.pid) && notBefore(load(dual.checked), askedMs, ms);
    const bool missedSince = load(s.missed) && notBefore(load(s.missed), askedMs, ms);
    if (!listedSince && !missedSince) {
      const int t = (proto == 6 ? 0 : 2) + (v6 ? 1 : 0);
      if (!readNow[t] && pendingRead[t] && now - *pendingRead[t] <= kMissReread) {
        r.keep.emplace_back(idx, q);
        const Clock::Duration wait = *pendingRead[t] + kMissReread + 1ns - now;
        if (!r.due || wait < *r.due) r.due = wait;
        continue;
      }
      readNow[t] = true;
      pendingRead[t] = now;
      readPort(proto, port, v6, ms, q.hasFlow ? &q.flow : nullptr);
      // An IPv4 port without an IPv4 socket: a dual-stack IPv6 socket may hold it. Part of the
      // same miss, read right after on this task, never on the packet path.
      if (!v6 && !load(s.pid)) {
        readNow[t + 1] = true;
        pendingRead[t + 1] = now;
        readPort(proto, port, true, ms);
      }
      if (!owned(idx, proto, port, v6)) {
        missAt(idx, ms);
        r.answered = true;
        continue;
      }
    } else if (!listedSince) {
      r.answered = true;  // a read since the question found no owner
      continue;
    }
    r.resolved.push_back(idx);
  }
  return r;
}

// The owners of the resolved ports named (and the whole list read when `wantProcs`); true when
// an answer came of it.
bool ownerCache::nameOwners(const std::vector<size_t>& resolved, bool wantProcs, uint32_t ms) {
  bool answered = false;
  const procSnapshot* p = procs.load();  // replaced only under refreshMu
  std::vector<uint32_t> unnamed;
  for (size_t idx : resolved) {
    uint8_t proto;
    uint16_t port;
    bool v6;
    decode(idx, proto, port, v6);
    const uint32_t pid = owned(idx, proto, port, v6) - 1;
    if (!p->names.contains(pid)) unnamed.push_back(pid);
  }
  bool whole = wantProcs;
  if (!unnamed.empty() && !whole) {
    // Where the system names one process at a time, only the new ones are read; the whole
    // list follows in the background when it is older than 2 s.
    auto next = std::make_unique<procSnapshot>();
    next->names = p->names;
    next->read = p->read;
    std::string name;
    for (uint32_t pid : unnamed) {
      if (!src.processName(pid, name)) {
        whole = true;
        break;
      }
      next->names[pid] = *pool.insert(toLower(name)).first;
    }
    if (!whole) {
      // While a listing is asked for or under way, the stale list stays asked for: the
      // lookups meanwhile do not ask for a second one.
      bool coming;
      {
        std::lock_guard lk(reqMu);
        coming = procsWanted || listing;
      }
      next->asked.store(coming && p->asked.load());
      publish(std::move(next));
    }
  }
  if (whole) readProcs();
  if (!unnamed.empty()) {
    std::lock_guard lk(reqMu);
    if (listing) namedMeanwhile.insert(namedMeanwhile.end(), unnamed.begin(), unnamed.end());
  }
  p = procs.load();
  for (size_t idx : resolved) {
    uint8_t proto;
    uint16_t port;
    bool v6;
    decode(idx, proto, port, v6);
    // A process that ended after the table read: remembered as a miss, so that its port
    // does not read the process list again on every packet.
    if (!p->names.contains(owned(idx, proto, port, v6) - 1)) missAt(idx, ms);
    answered = true;
  }
  return answered;
}

bool ownerCache::readPort(uint8_t proto, uint16_t port, bool v6, uint32_t ms, const OwnerFlow* flow) {
  const bool tcp = proto == 6;
  const uint32_t af = v6 ? sys::kAfInet6 : sys::kAfInet;
  const rowLayout row = tcp ? (v6 ? kTcp6 : kTcp4) : (v6 ? kUdp6 : kUdp4);

  uint32_t size = kFirstTableSize;
  bool whole = true;
  bool ok = false;
  for (int attempt = 0; attempt < kTableAttempts; attempt++) {
    buf.assign(size, 0);
    uint32_t rc = src.portTable(proto, port, buf.data(), &size, af, &whole, flow);
    if (rc == 0) {
      ok = true;
      break;
    }
    if (rc != sys::kErrorInsufficientBuffer) return false;  // the size the system asked for comes next
  }
  if (!ok) return false;

  // What this read speaks for loses its old owners: the whole table, or the one port.
  auto clear = [&](size_t idx) {
    store(slots[idx].pid, 0);
    if (v6) store(slots[dualIndex(proto, uint16_t(idx % kPorts))].pid, 0);
  };
  std::vector<uint16_t>& ports = listed[(proto == 6 ? 0 : 2) + (v6 ? 1 : 0)];
  if (whole) {
    for (uint16_t p : ports) clear(index(proto, p, v6));
    ports.clear();
  } else {
    clear(index(proto, port, v6));
    if (ports.size() > kPorts) {
      std::sort(ports.begin(), ports.end());
      ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    }
  }
  auto list = [&](size_t idx, uint32_t pid, size_t missIdx) {
    store(slots[idx].pid, pid + 1);
    store(slots[idx].checked, ms);
    if (load(slots[missIdx].missed)) {
      store(slots[missIdx].missed, 0);
      missCount--;
    }
  };
  if (buf.size() < 4) return true;
  const uint32_t count = loadLE32(buf.data());
  size_t at = 4;
  for (uint32_t i = 0; i < count && at + row.size <= buf.size(); i++, at += row.size) {
    const uint8_t* r = buf.data() + at;
    // The port field carries the port in network order in its two low-addressed bytes.
    const uint16_t rport = uint16_t(r[row.port] << 8 | r[row.port + 1]);
    if (!whole && rport != port) continue;
    const uint32_t pid = loadLE32(r + row.pid);
    const size_t idx = index(proto, rport, v6);
    list(idx, pid, idx);
    ports.push_back(rport);
    if (v6 && carriesIPv4(r)) list(dualIndex(proto, rport), pid, index(proto, rport, false));
  }
  return true;
}

void ownerCache::missAt(size_t idx, uint32_t ms) {
  if (!load(slots[idx].missed)) missCount++;
  store(slots[idx].missed, ms);
  if (missCount > kMaxMisses) {
    // Discarded whole, but for the miss just found, so that its packet is answered.
    for (size_t i = 0; i < kDualBase; i++) store(slots[i].missed, 0);
    store(slots[idx].missed, ms);
    missCount = 1;
  }
}

void ownerCache::readProcs() {
  const Clock::Mono started = clk.now();
  if (!src.processes(snapshot)) return;
  for (sys::ProcessEntry& e : snapshot) e.exeFile = toLower(e.exeFile);
  publish(snapshotOf(snapshot, started));
}

std::unique_ptr<ownerCache::procSnapshot> ownerCache::snapshotOf(const std::vector<sys::ProcessEntry>& list,
                                                                 Clock::Mono read) {
  auto next = std::make_unique<procSnapshot>();
  next->names.reserve(list.size());
  for (const sys::ProcessEntry& e : list) next->names[e.pid] = *pool.insert(e.exeFile).first;
  next->read = read;
  return next;
}

void ownerCache::listInBackground() {
  // The list counts as read when the reading started: what began later may be missing from it.
  const Clock::Mono started = clk.now();
  const bool ok = src.processes(listBuf);
  if (ok)
    for (sys::ProcessEntry& e : listBuf) e.exeFile = toLower(e.exeFile);

  std::lock_guard rl(refreshMu);
  const procSnapshot* p = procs.load();
  // A list the refresher read since (a new process where names come only from whole lists) is
  // at least as new as this one: it stays.
  if (ok && !(p->read && *p->read >= started)) {
    std::unique_ptr<procSnapshot> next = snapshotOf(listBuf, started);
    for (uint32_t pid : namedMeanwhile)
      if (auto it = p->names.find(pid); it != p->names.end()) next->names.try_emplace(pid, it->second);
    publish(std::move(next));
  }
  namedMeanwhile.clear();
  std::lock_guard lk(reqMu);
  listing = false;
}

void ownerCache::publish(std::unique_ptr<procSnapshot> next) {
  const procSnapshot* old = procs.exchange(next.release());
  const uint32_t e = epoch.fetch_add(1);
  while (readers[e & 1].load() != 0) std::this_thread::yield();
  delete old;
}

void ownerCache::start() {
  backgroundLists = true;
  lister = std::thread([this] {
    for (;;) {
      {
        std::unique_lock lk(reqMu);
        listCv.wait(lk, [&] { return stopping || procsWanted; });
        if (stopping) return;
        procsWanted = false;
        listing = true;
      }
      listInBackground();
    }
  });
  task = std::thread([this] {
    std::optional<Clock::Duration> due;
    for (;;) {
      {
        std::unique_lock lk(reqMu);
        if (due) {
          reqCv.wait_for(lk, *due, [&] { return stopping; });
        } else {
          reqCv.wait(lk, [&] {
            return stopping || !pending.empty() || !verify.empty() || (procsWanted && !backgroundLists);
          });
        }
        if (stopping) return;
      }
      due = refresh();
    }
  });
}

std::unique_ptr<ownerCache> newOwnerCache(Clock& clock, ownerSource& src) {
  return std::make_unique<ownerCache>(clock, src);
}

OwnerFunc NewOwner(Clock& clock, ownerSource& src) {
  std::shared_ptr<ownerCache> c = newOwnerCache(clock, src);
  c->start();
  return OwnerFunc(std::shared_ptr<OwnerLookup>(c));
}

std::map<std::string, bool> RunningExes(ownerSource& src) {
  // One snapshot of its own: no cache (and none of its port slots) is made for a list.
  std::vector<sys::ProcessEntry> list;
  std::map<std::string, bool> names;
  if (!src.processes(list)) return names;  // a failed snapshot leaves the set empty
  for (const sys::ProcessEntry& e : list) names[toLower(e.exeFile)] = true;
  return names;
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
