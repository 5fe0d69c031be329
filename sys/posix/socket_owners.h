// Which process holds a socket, given the socket's inode: the search of /proc/<pid>/fd behind
// the one-port owner lookup (sock_diag names a socket's inode, never its process).
//
// A new flow's socket nearly always belongs to a process started a moment ago, and on a busy
// machine listing /proc (a directory entry per process, each made on demand) costs more than
// the rest of the lookup together. So the search first probes the process ids handed out since
// the last search, newest first, without listing anything, and stops at the first process
// that holds the socket; only when none of them does, it lists /proc and goes on with the
// processes the last listing did not know, then the known ones of our network namespace
// (sock_diag lists that namespace's sockets), then all others. Every socket seen on the way is
// remembered with its process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace orvik::sys {

// What the search reads of the system: procfsView reads /proc, a test writes its own.
class procView {
 public:
  enum class place { gone, ours, other };  // other: another network namespace

  virtual ~procView() = default;
  // The process or thread id handed out last; 0 when the system does not say.
  virtual uint32_t lastPid() = 0;
  // The ids of all running processes (thread ids not among them); false when none could be listed.
  virtual bool listPids(std::vector<uint32_t>& out) = 0;
  // Whether the process or thread `pid` runs, and in which network namespace.
  virtual place locate(uint32_t pid) = 0;
  // The socket inodes among the open files of `pid`, or only those up to socket `want` where
  // that is found before the rest; false when it is gone.
  virtual bool sockets(uint32_t pid, uint64_t want, std::vector<uint64_t>& out) = 0;
  // The process that thread id `pid` belongs to (the id itself for a process); 0 when gone.
  virtual uint32_t processOf(uint32_t pid) = 0;
};

procView& procfsView();

// Not synchronised: its user holds a lock of its own.
class socketOwners {
 public:
  explicit socketOwners(procView& view) : view_(view) {}

  // The process holding socket `inode`; 0 when no process does (or for inode 0, a socket with
  // no file).
  uint32_t find(uint64_t inode);

  static constexpr uint32_t kProbesPerSearch = 512;  // beyond this, the listing
  static constexpr uint32_t kUnprobedMax = 4096;     // ids kept for later searches' probes
  static constexpr size_t kMaxInodes = 65536;        // beyond this the socket map starts over
  static constexpr size_t kMaxKnown = 65536;         // and the processes probed since a listing

 private:
  struct known {
    bool ours = false;     // in our network namespace
    bool process = false;  // a process id (a listing named it), not possibly a thread's
    uint32_t searched = 0;  // the search that last examined its sockets
  };
  struct range {
    uint32_t lo, hi;  // ids lo..hi, not yet probed
  };

  uint32_t probeRecent(uint64_t inode);
  uint32_t searchListed(uint64_t inode);
  bool holds(uint32_t pid, known& k, uint64_t inode);
  uint32_t owner(uint32_t pid);
  void noteUnprobed(uint32_t lo, uint32_t hi);

  procView& view_;
  std::unordered_map<uint64_t, uint32_t> owners_;  // socket inode → process (0: none)
  std::unordered_map<uint32_t, known> known_;      // processes seen by a listing or a probe
  uint32_t gen_ = 0;            // the current search
  uint32_t probedTo_ = 0;       // the lastPid of the last search; 0: none yet
  std::deque<range> unprobed_;  // newest first: ids an earlier search stopped before probing
  uint32_t unprobedCount_ = 0;
  std::vector<uint64_t> fds_;
  std::vector<uint32_t> pids_;
};

}  // namespace orvik::sys
