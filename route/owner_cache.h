// Which program owns a local port: the system's TCP and UDP tables (with the owning process of
// each socket) and its process list, cached so that a packet costs only a few memory reads.
//
// One ownerCache exists per connection, behind the Router's OwnerFunc. Owner never waits: it
// reads what the refresher published (per-port slots written with atomics, and the process
// names as an immutable snapshot behind a swapped pointer). What it cannot answer it hands to
// the refresher: a port nobody knew is "pending" until the refresher has read its table (at
// most one read of a table every 5 ms for such ports), a port found more than 5 s after its
// last read, or a process list older than 2 s, is answered from what is known and read again
// in the background. The refresher is a task of the cache's own (start), or the test calling
// refresh. With start, the whole process list is read on a second task (the lister), so that a
// pending port's lookup never waits behind it; the refresher still reads the whole list for a
// new process where the system cannot name one process at a time.
//
// Locks: reqMu (the work lists) and listenMu (the listener) are never held together;
// refreshMu makes one refresh or one publication of the lister's list run at a time and is
// taken before either. The lister reads the system without any lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "route/owner.h"
#include "sys/processes.h"

namespace orvik::route {

// Where the cache reads: the system (systemOwnerSource) or, in tests, a script.
class ownerSource {
 public:
  virtual ~ownerSource() = default;
  // GetExtendedTcpTable / GetExtendedUdpTable: 0 on success, 122 with `*size` set to the
  // needed size when the buffer is short (layouts in sys/owner_tables.h).
  virtual uint32_t tcpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) = 0;
  virtual uint32_t udpTable(void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) = 0;
  // The rows of local port `port` in the same layout: only that port's rows (`*whole` false)
  // or, where the system offers nothing narrower, the whole table (`*whole` true, the default).
  // `flow`, when known, is a packet that the port's socket sent: where the system can look that
  // one socket up, the rows may be just its own.
  virtual uint32_t portTable(uint8_t proto, uint16_t port, void* buf, uint32_t* size, uint32_t af, bool* whole,
                             const OwnerFlow* flow);
  // A process snapshot; false when none could be taken. The lister and the refresher may call
  // it at the same time (each with its own `out`).
  virtual bool processes(std::vector<sys::ProcessEntry>& out) = 0;
  // One process's executable file name, where the system names one process at a time; false
  // (the default) sends the cache to a snapshot.
  virtual bool processName(uint32_t pid, std::string& name);
};

ownerSource& systemOwnerSource();

struct portKey {
  uint8_t proto = 0;
  uint16_t port = 0;  // host order
  bool v6 = false;
  friend bool operator==(const portKey&, const portKey&) = default;
};

class ownerCache final : public OwnerLookup {
 public:
  ownerCache(Clock& clock, ownerSource& src);
  ~ownerCache() override;
  ownerCache(const ownerCache&) = delete;
  ownerCache& operator=(const ownerCache&) = delete;

  // The lower-case file name of the program that owns local port `port` of protocol `proto`
  // (6 or 17) in the IPv4 or IPv6 table, such as "game.exe"; unknown, or pending while the
  // refresher looks the port up. An IPv4 port without an IPv4 socket is owned by a dual-stack
  // IPv6 socket on the same port (bound to :: or to a v4-mapped address), if there is one.
  OwnerAnswer Owner(uint8_t proto, uint16_t port, bool v6) override;
  // The same, with the asking packet's addresses handed to the lookup of a new port.
  OwnerAnswer OwnerOfFlow(uint8_t proto, uint16_t port, bool v6, const OwnerFlow& flow) override;
  void SetListener(std::function<void()> fn) override;

  // One round of the refresher: the reads that pending ports, stale ports and (with no lister)
  // a stale process list need, then the listener when pending ports have their answers.
  // Returns how long to wait before the next round when pending ports wait for their table's
  // 5 ms spacing.
  std::optional<Clock::Duration> refresh();
  // Runs refresh on a task of the cache's own whenever there is work, and the background
  // process listing on a second one when it is asked for; both sleep otherwise. The destructor
  // ends them. Called once, before the cache answers anyone.
  void start();

 private:
  // One slot per (protocol, family, port), written by the refresher only and read through
  // std::atomic_ref. Times are milliseconds since the cache was made, plus one; 0 means never.
  struct slot {
    uint32_t pid;      // owning process + 1; 0: no socket known
    uint32_t checked;  // when a read last listed it
    uint32_t missed;   // when a fresh read last found no owner
    uint32_t asked;    // nonzero: a re-read after 5 s has been asked for
  };
  // The process names of one listing; immutable once published.
  struct procSnapshot {
    std::unordered_map<uint32_t, std::string_view> names;  // views into `pool`
    std::optional<Clock::Mono> read;
    mutable std::atomic<bool> asked{false};  // a new listing has been asked for
  };

  static size_t index(uint8_t proto, uint16_t port, bool v6);
  static size_t dualIndex(uint8_t proto, uint16_t port) { return kDualBase + (proto == 6 ? 0 : kPorts) + port; }
  uint32_t msNow(Clock::Mono now) const;
  static uint32_t load(const uint32_t& v) { return std::atomic_ref<const uint32_t>(v).load(std::memory_order_acquire); }
  static void store(uint32_t& v, uint32_t x) { std::atomic_ref<uint32_t>(v).store(x, std::memory_order_release); }
  // A port nobody knew, as first asked.
  struct question {
    Clock::Mono asked;
    OwnerFlow flow;
    bool hasFlow;
  };

  OwnerAnswer lookup(uint8_t proto, uint16_t port, bool v6, const OwnerFlow* flow);
  void ask(size_t idx, Clock::Mono now, const OwnerFlow* flow);
  void askVerify(size_t idx);
  void askProcs();

  // Refresher side (refreshMu held).
  // The protocol, port and family of slot `idx`; true for a dual-stack slot.
  static bool decode(size_t idx, uint8_t& proto, uint16_t& port, bool& v6);
  // The owner + 1 of slot `idx`, an IPv4 port falling back to its dual-stack slot; 0: none.
  uint32_t owned(size_t idx, uint8_t proto, uint16_t port, bool v6) const;
  // What the second phase of a round leaves to the rest of it.
  struct unknownRound {
    std::vector<size_t> resolved;                     // ports with an owner to name
    std::vector<std::pair<size_t, question>> keep;  // questions waiting for their table's spacing
    std::optional<Clock::Duration> due;               // when the first of them may be read
    bool answered = false;                            // an answer for the listener
  };
  void rereadFound(const std::vector<size_t>& check, uint32_t ms);
  unknownRound readUnknown(const std::unordered_map<size_t, question>& want, Clock::Mono now, uint32_t ms);
  bool nameOwners(const std::vector<size_t>& resolved, bool wantProcs, uint32_t ms);
  bool readPort(uint8_t proto, uint16_t port, bool v6, uint32_t ms, const OwnerFlow* flow = nullptr);
  void readProcs();
  // The names of a listing whose file names are already lower-case, read at `read`.
  std::unique_ptr<procSnapshot> snapshotOf(const std::vector<sys::ProcessEntry>& list, Clock::Mono read);
  // The lister's one listing: read without refreshMu, published under it.
  void listInBackground();
  void missAt(size_t idx, uint32_t ms);
  void publish(std::unique_ptr<procSnapshot> next);
  static constexpr size_t kPorts = 65536;
  static constexpr size_t kDualBase = 4 * kPorts;  // dual-stack slots follow the four tables

  // Fixed at construction (backgroundLists by start, before any lookup or task).
  Clock& clk;
  ownerSource& src;
  const Clock::Mono base;
  // [TCP, UDP][IPv4, IPv6][port], then [TCP, UDP][port] for IPv6 sockets that also carry IPv4.
  // Zeroed memory the system hands out untouched: only the pages of ports in use are backed.
  slot* slots;
  bool backgroundLists = false;  // the lister reads the stale process list, not refresh

  // The published process names. Readers count themselves in readers[epoch & 1] around a read;
  // a publisher (the refresher or the lister, one at a time under refreshMu) swaps the pointer,
  // flips the epoch and frees the old snapshot once the count of the old epoch is back to zero.
  std::atomic<const procSnapshot*> procs{nullptr};
  std::atomic<uint32_t> epoch{0};
  std::atomic<int64_t> readers[2] = {0, 0};

  // Guards the work lists of the refresher (reqCv) and of the lister (listCv).
  std::mutex reqMu;
  std::condition_variable reqCv;
  std::condition_variable listCv;
  std::unordered_map<size_t, question> pending;  // slot index → its first question
  std::vector<size_t> verify;                       // found slots to read again
  bool procsWanted = false;
  bool listing = false;  // the lister is reading or publishing a listing
  bool stopping = false;

  // Guards the listener; held while it runs.
  std::mutex listenMu;
  std::function<void()> listener;

  // Makes one refresh run at a time; guards everything below.
  std::mutex refreshMu;
  std::optional<Clock::Mono> pendingRead[4];  // [proto][v6]: last read for pending ports
  size_t missCount = 0;
  std::vector<uint16_t> listed[4];  // [proto][v6]: ports the reads listed (what a whole read clears)
  std::unordered_set<std::string> pool;  // every name seen; the published views point here
  std::vector<uint8_t> buf;
  std::vector<sys::ProcessEntry> snapshot;
  // Processes the refresher named while the lister was reading: kept when the lister's older
  // listing is published, since slots already point at them.
  std::vector<uint32_t> namedMeanwhile;

  std::vector<sys::ProcessEntry> listBuf;  // the lister's own
  std::thread task;
  std::thread lister;
};

// A new, empty cache with no task of its own (a test drives refresh).
std::unique_ptr<ownerCache> newOwnerCache(Clock& clock = Clock::real(), ownerSource& src = systemOwnerSource());

// The Router's owner function, backed by a new cache with its refresher running.
OwnerFunc NewOwner(Clock& clock = Clock::real(), ownerSource& src = systemOwnerSource());

// The lower-case file names of all running processes (every value true); empty when the
// process list could not be read.
std::map<std::string, bool> RunningExes(ownerSource& src = systemOwnerSource());

// One RunningExes set kept for up to 3 s. Not synchronised: its one user holds its own lock.
class runningExesCache {
 public:
  std::map<std::string, bool> get(Clock& clock, ownerSource& src);

 private:
  std::map<std::string, bool> set;
  std::optional<Clock::Mono> made;
};

// The process-wide RunningExes set, at most 3 s old. Callers serialise (the state report calls
// it under the Core's mutex).
std::map<std::string, bool> runningExesCached(Clock& clock = Clock::real(), ownerSource& src = systemOwnerSource());

}  // namespace orvik::route
