// Which program owns a local port: the system's TCP and UDP tables (with the owning process of
// each socket) and its process list, cached so that nearly every packet costs only map reads.
//
// One ownerCache exists per connection, behind the Router's OwnerFunc. Its mutex is held for a
// whole lookup, system calls included; the Router holds none of its own locks meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "route/router.h"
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
  // A process snapshot; false when none could be taken.
  virtual bool processes(std::vector<sys::ProcessEntry>& out) = 0;
};

ownerSource& systemOwnerSource();

struct portKey {
  uint8_t proto = 0;
  uint16_t port = 0;  // host order; 0 stands for the (proto, v6) table as a whole in `read`
  bool v6 = false;
  friend bool operator==(const portKey&, const portKey&) = default;
};

struct portKeyHash {
  size_t operator()(const portKey& k) const noexcept {
    return size_t{k.proto} << 17 | size_t{k.v6} << 16 | k.port;
  }
};

class ownerCache {
 public:
  ownerCache(Clock& clock, ownerSource& src);
  ownerCache(const ownerCache&) = delete;
  ownerCache& operator=(const ownerCache&) = delete;

  // The lower-case file name of the program that owns local port `port` of protocol `proto`
  // (6 or 17) in the IPv4 or IPv6 table, such as "game.exe"; empty when unknown.
  std::string Owner(uint8_t proto, uint16_t port, bool v6);

  // Reads the process list and returns the names in it (each value true).
  std::map<std::string, bool> readProcessNames();

  // Reloads one table into `ports`; a failed read leaves the cache unchanged. Caller holds mu.
  void readTable(uint8_t proto, bool v6);
  // Reloads `procs`; a failed snapshot leaves it unchanged. Caller holds mu.
  void readProcs();

 private:
  bool olderThan(const std::optional<Clock::Mono>& t, Clock::Mono now, Clock::Duration d) const {
    return !t || now - *t > d;
  }

  // Fixed at construction.
  Clock& clk;
  ownerSource& src;

  // Guards every field below; held for the whole of Owner.
  std::mutex mu;
  std::unordered_map<portKey, uint32_t, portKeyHash> ports;      // local port → process id
  std::unordered_map<portKey, Clock::Mono, portKeyHash> read;    // {proto, 0, v6} → last table read
  std::unordered_map<portKey, Clock::Mono, portKeyHash> misses;  // port → last miss after a fresh read
  std::unordered_map<uint32_t, std::string> procs;               // process id → lower-case file name
  std::optional<Clock::Mono> procsRead;                          // never set: infinitely old
  std::vector<sys::ProcessEntry> snapshot;                       // readProcs' reused list
};

// A new, empty cache.
std::unique_ptr<ownerCache> newOwnerCache(Clock& clock = Clock::real(), ownerSource& src = systemOwnerSource());

// The Router's owner function, backed by a new cache of its own.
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
