#include "sys/posix/socket_owners.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace orvik::sys {
namespace {

using place = procView::place;

// A process table as a test writes it, counting what the search reads.
class fakeProcs final : public procView {
 public:
  struct proc {
    place where = place::ours;
    std::vector<uint64_t> sockets;
    uint32_t process = 0;  // a thread's process; 0 for a process
  };

  // A process (or, with `process`, a thread of it) and the newest id handed out.
  void start(uint32_t pid, std::vector<uint64_t> sockets, place where = place::ours, uint32_t process = 0) {
    procs[pid] = {where, std::move(sockets), process};
    last = std::max(last, pid);
  }
  void reset() {
    listings = locates = processOfs = 0;
    scanned.clear();
  }

  uint32_t lastPid() override { return last; }
  bool listPids(std::vector<uint32_t>& out) override {
    listings++;
    out.clear();
    for (const auto& [pid, p] : procs)
      if (!p.process) out.push_back(pid);
    return true;
  }
  place locate(uint32_t pid) override {
    locates++;
    auto it = procs.find(pid);
    return it == procs.end() ? place::gone : it->second.where;
  }
  bool sockets(uint32_t pid, uint64_t, std::vector<uint64_t>& out) override {
    scanned.push_back(pid);
    auto it = procs.find(pid);
    if (it == procs.end()) return false;
    out = it->second.sockets;
    return true;
  }
  uint32_t processOf(uint32_t pid) override {
    processOfs++;
    auto it = procs.find(pid);
    if (it == procs.end()) return 0;
    return it->second.process ? it->second.process : pid;
  }

  std::map<uint32_t, proc> procs;
  uint32_t last = 0;
  int listings = 0, locates = 0, processOfs = 0;
  std::vector<uint32_t> scanned;  // in the order examined
};

// A machine that has run for a while: processes 1..100, every fourth one in our network
// namespace, and one search behind it (which listed them all).
class SocketOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t pid = 1; pid <= 100; pid++)
      procs.start(pid, {1000 + pid}, pid % 4 == 0 ? place::ours : place::other);
    ASSERT_EQ(owners.find(1050), 50u);  // an old process's socket: found through the listing
    ASSERT_EQ(procs.listings, 1);
    procs.reset();
  }

  fakeProcs procs;
  socketOwners owners{procs};
};

TEST_F(SocketOwnersTest, NewProcessIsFoundByItsIdWithoutAListing) {
  // Ids 101..129 went to threads and processes that have ended; 131 too.
  procs.start(130, {7, 8});
  procs.last = 131;
  EXPECT_EQ(owners.find(8), 130u);
  EXPECT_EQ(procs.listings, 0);
  EXPECT_EQ(procs.locates, 2);  // 131, 130: newest first, and no further once found
  EXPECT_EQ(procs.scanned, (std::vector<uint32_t>{130}));
  // Its other socket was seen on the way.
  procs.reset();
  EXPECT_EQ(owners.find(7), 130u);
  EXPECT_EQ(procs.locates + procs.listings + int(procs.scanned.size()), 0);
}

TEST_F(SocketOwnersTest, IdsPassedOverAreProbedByTheNextSearch) {
  procs.start(120, {20});
  procs.start(140, {40});
  EXPECT_EQ(owners.find(40), 140u);
  EXPECT_EQ(procs.locates, 1);
  // No id handed out since, but 139..121 were never probed: the next search does that first.
  EXPECT_EQ(owners.find(20), 120u);
  EXPECT_EQ(procs.listings, 0);
  EXPECT_EQ(procs.locates, 1 + 20);
}

TEST_F(SocketOwnersTest, ListingOrderIsNewProcessesThenKnownOnesOfOurNamespaceThenOthers) {
  // Processes that were there at the last search open new sockets: no new id to probe, so the
  // listing finds them.
  procs.procs[8].sockets.push_back(5008);
  procs.procs[9].sockets.push_back(5009);  // another namespace's process (a passed socket)
  EXPECT_EQ(owners.find(5008), 8u);
  EXPECT_EQ(procs.listings, 1);
  // Known ones of our namespace, newest first; nothing of the other namespace before them.
  ASSERT_GE(procs.scanned.size(), 2u);
  EXPECT_EQ(procs.scanned.back(), 8u);
  for (uint32_t pid : procs.scanned) EXPECT_EQ(pid % 4, 0u) << pid;

  procs.reset();
  EXPECT_EQ(owners.find(5009), 9u);
  // Every process of ours was examined before any of the others.
  const auto firstOther = std::find_if(procs.scanned.begin(), procs.scanned.end(), [](uint32_t p) { return p % 4 != 0; });
  EXPECT_EQ(std::count_if(firstOther, procs.scanned.end(), [](uint32_t p) { return p % 4 == 0; }), 0);
  EXPECT_EQ(std::count_if(procs.scanned.begin(), firstOther, [](uint32_t) { return true; }), 25);
}

TEST_F(SocketOwnersTest, NewProcessesOfTheListingComeBeforeKnownOnes) {
  // Beyond the probe's reach: more new ids than one search probes.
  const uint32_t far = 100 + 2 * socketOwners::kProbesPerSearch;
  procs.start(far, {});
  procs.start(101, {77});  // new, but far below the newest id
  EXPECT_EQ(owners.find(77), 101u);
  EXPECT_EQ(procs.listings, 1);
  EXPECT_LE(procs.locates, int(socketOwners::kProbesPerSearch) + 2);
  // Of the known processes, none was examined before the new one.
  EXPECT_EQ(procs.scanned.back(), 101u);
  EXPECT_EQ(std::count(procs.scanned.begin(), procs.scanned.end(), 100u), 0);
}

TEST_F(SocketOwnersTest, ThreadIdIsAnsweredAsItsProcess) {
  procs.start(200, {90});
  procs.start(205, {90}, place::ours, 200);  // a thread of 200: the same descriptors
  EXPECT_EQ(owners.find(90), 200u);
  EXPECT_EQ(owners.find(90), 200u);  // from memory, still the process
  EXPECT_EQ(procs.listings, 0);
}

TEST_F(SocketOwnersTest, SocketNobodyHoldsIsSearchedEverywhereOnceThenRemembered) {
  EXPECT_EQ(owners.find(999), 0u);
  EXPECT_EQ(procs.listings, 1);
  std::vector<uint32_t> all = procs.scanned;
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(procs.scanned.size(), 100u);  // none twice
  procs.reset();
  EXPECT_EQ(owners.find(999), 0u);
  EXPECT_EQ(procs.listings + procs.locates + int(procs.scanned.size()), 0);
  EXPECT_EQ(owners.find(0), 0u);  // a socket with no file: no search at all
  EXPECT_EQ(procs.listings, 0);
}

TEST_F(SocketOwnersTest, WrappedIdsStartOver) {
  procs.procs.erase(4);
  procs.start(4, {44});  // id 4 again, a new process
  procs.last = 6;        // below the ids of the last search
  EXPECT_EQ(owners.find(44), 4u);
  EXPECT_EQ(procs.listings, 0);
  EXPECT_EQ(procs.locates, 3);  // 6, 5, 4
}

TEST_F(SocketOwnersTest, NoNewestIdListsAtOnce) {
  procs.start(300, {30});
  procs.last = 0;  // the system does not say
  EXPECT_EQ(owners.find(30), 300u);
  EXPECT_EQ(procs.listings, 1);
}

// The inode of a new UDP socket.
uint64_t socketInode(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// A child process holding a new UDP socket until it is let go: its id and the socket's inode.
// Its descriptors are 0..5, the socket last; with `gap`, the socket moves up to 7, so that they
// are no longer numbered 0..count-1.
struct child {
  pid_t pid = -1;
  uint64_t inode = 0;
  int release = -1;

  explicit child(bool gap) {
    int toParent[2], toChild[2];
    if (::pipe(toParent) != 0) return;
    if (::pipe(toChild) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Only what is safe after fork: a socket, its inode, then wait for the parent to close.
      for (int fd = 0; fd < 3; fd++)
        if (::fcntl(fd, F_GETFD) < 0) (void)::open("/dev/null", O_RDWR);
      if (::dup2(toParent[1], 3) != 3 || ::dup2(toChild[0], 4) != 4) ::_exit(1);
      toParent[1] = 3, toChild[0] = 4;
      ::close_range(5, ~0u, 0);
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (gap && s >= 0 && ::dup2(s, 7) == 7) {
        ::close(s);
        s = 7;
      }
      struct stat st{};
      uint64_t ino = s >= 0 && ::fstat(s, &st) == 0 ? uint64_t(st.st_ino) : 0;
      (void)!::write(toParent[1], &ino, sizeof ino);
      char c;
      (void)!::read(toChild[0], &c, 1);
      ::_exit(0);
    }
    if (pid > 0 && ::read(toParent[0], &inode, sizeof inode) != ssize_t(sizeof inode)) inode = 0;
    for (int fd : {toParent[0], toParent[1], toChild[0]}) ::close(fd);
    release = toChild[1];
  }
  ~child() {
    if (release >= 0) ::close(release);  // the child ends
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// This system's /proc: child processes' sockets (one with its descriptors numbered 0..count-1,
// one with a gap below the socket) and a thread's.
TEST(SocketOwnersSystemTest, FindsAChildProcessAndAThreadOfOurs) {
  socketOwners owners(procfsView());
  for (bool gap : {false, true}) {
    child c(gap);
    ASSERT_GT(c.pid, 0);
    EXPECT_NE(c.inode, 0u);
    EXPECT_EQ(owners.find(c.inode), uint32_t(c.pid)) << (gap ? "with a gap" : "without a gap");
  }

  std::promise<uint64_t> opened;
  std::promise<void> done;
  std::thread t([&] {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    opened.set_value(s >= 0 ? socketInode(s) : 0);
    done.get_future().wait();
    if (s >= 0) ::close(s);
  });
  const uint64_t threadSocket = opened.get_future().get();
  EXPECT_EQ(owners.find(threadSocket), uint32_t(::getpid()));
  done.set_value();
  t.join();
}

}  // namespace
}  // namespace orvik::sys
