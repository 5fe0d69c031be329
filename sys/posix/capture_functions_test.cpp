#include "sys/posix/capture_functions.h"

#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "sys/divert.h"
#include "sys/posix/capture_testing.h"

namespace orvik::sys::capture {
namespace {

using testing::bareDir;
using testing::inChild;
using testing::readLine;

TEST(CaptureLayerTest, StartErrorsSayWhatIsMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: drops its rights and hides the TUN device in a child";
  std::string dir = bareDir();
  // Without root rights the open fails as WinDivert does without Administrator rights.
  EXPECT_EQ(inChild([&] {
              if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return std::string("setuid");
              if (auto r = loadDivert(dir); !r) return r.error().text();
              auto h = divOpen("outbound and ip and (tcp or udp)", 0, 0, 0);
              return h ? std::string("opened") : h.error().text();
            }),
            "برنامه باید با دسترسی Administrator اجرا بشه (5)");
  // Without /dev/net/tun the layer cannot load.
  EXPECT_EQ(inChild([&] {
              if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                  mount("none", "/dev/net", "tmpfs", 0, nullptr) != 0)
                return std::string("mount namespace");
              auto r = loadDivert(dir);
              return r ? std::string("loaded") : r.error().text();
            }),
            "WinDivert.dll کنار برنامه پیدا نشد: no TUN device: /dev/net/tun is missing (load the tun module)");
  std::filesystem::remove_all(dir);
}

int mtuOf(const char* dev) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
  int mtu = ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
  ::close(fd);
  return mtu;
}

// In a namespace of its own with a 1450-byte link: the TUN device takes that MTU, and a run that
// dies without closing its handle has its sysctl restored by the next run's start.
TEST(CaptureLayerTest, TakesTheLinkMTUAndRestoresWhatAKilledRunChanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, TUN devices and routes";
  std::string dir = bareDir();
  EXPECT_EQ(inChild([&] {
              if (unshare(CLONE_NEWNET) != 0) return std::string("netns");
              if (std::system("ip link set lo up && ip link add v0 mtu 1450 type veth peer name v1 && "
                              "ip link set v0 up && ip link set v1 up && ip addr add 192.0.2.2/24 dev v0 && "
                              "ip route add default via 192.0.2.1 dev v0") != 0)
                return std::string("link");
              const std::string rp = "/proc/sys/net/ipv4/conf/all/rp_filter";
              std::ofstream(rp) << "1\n";
              if (auto r = loadDivert(dir); !r) return r.error().text();
              constexpr const char* kFilter = "outbound and ip and (tcp or udp)";
              // The run that is killed: it opens and ends without a close.
              std::string killed = inChild([&] {
                auto h = divOpen(kFilter, 0, 0, 0);
                if (!h) return h.error().text();
                return std::to_string(mtuOf("orvik4")) + " " + readLine(rp);
              });
              std::string during = readLine(rp);
              auto h = divOpen(kFilter, 0, 0, 0);
              if (!h) return h.error().text();
              h->close();
              return killed + " " + during + " " + readLine(rp);
            }),
            "1450 2 2 1");
  std::filesystem::remove_all(dir);
}


// Moves this process into a network namespace of its own, with a veth link whose default route
// leads to 192.0.2.1 (given a neighbour entry when `neighbour`, so that frames leave at once).
// Empty on success, else what failed.
std::string ownNetwork(bool neighbour) {
  if (unshare(CLONE_NEWNET) != 0) return "netns";
  std::string cmd =
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
      "ip addr add 192.0.2.2/24 dev v0 && ip route add default via 192.0.2.1 dev v0";
  if (neighbour) cmd += " && ip neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev v0";
  return std::system(cmd.c_str()) == 0 ? "" : "link";
}

// Where the tests' game sends: 203.0.113.7:7777, behind the namespace's default route.
sockaddr_in gameServer() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7777);
  to.sin_addr.s_addr = htonl(0xCB007107);
  return to;
}

// In a namespace of its own: datagrams that a program sends while no receive runs are read in
// one batched receive, leave unchanged on the real interface in one batched send, and a packet
// sent back with an inbound record arrives at a local socket.
TEST(CaptureLayerTest, BatchedReceiveReadsWhatIsQueuedAndBatchedSendDeliversBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, TUN devices and routes";
  std::string dir = bareDir();
  EXPECT_EQ(inChild([&] {
              if (std::string e = ownNetwork(true); !e.empty()) return e;
              // What leaves on v0 arrives at v1.
              int tap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
              sockaddr_ll sll{};
              sll.sll_family = AF_PACKET;
              sll.sll_protocol = htons(ETH_P_IP);
              sll.sll_ifindex = int(if_nametoindex("v1"));
              if (tap < 0 || ::bind(tap, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return std::string("tap");
              if (auto r = loadDivert(dir); !r) return r.error().text();
              auto h = divOpen("outbound and ip and (tcp or udp)", 0, 0, 0);
              if (!h) return h.error().text();

              int game = ::socket(AF_INET, SOCK_DGRAM, 0);
              sockaddr_in to = gameServer();
              for (int i = 0; i < 5; i++) {
                std::vector<uint8_t> payload(100 + size_t(i), uint8_t(i));
                ::sendto(game, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
              }
              std::vector<uint8_t> buf(2 * kDivMtuMax);
              std::vector<divAddr> addrs(64);
              std::vector<uint32_t> lens(64);
              auto n = h->recvBatch(buf, addrs, lens);
              if (!n) return n.error().text();
              std::string out = std::to_string(*n) + ":";
              size_t total = 0;
              for (size_t i = 0; i < *n; i++) {
                out += " " + std::to_string(lens[i]);
                total += lens[i];
              }
              if (auto r = h->sendBatch(std::span(buf).first(total), std::span(lens).first(*n),
                                        std::span(addrs).first(*n));
                  !r)
                return r.error().text();
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              int left = 0;
              uint8_t frame[2048];
              for (ssize_t k; (k = ::recv(tap, frame, sizeof frame, 0)) > 0;)
                left += k >= 28 && frame[16] == 203 && frame[19] == 7 && frame[22] == 0x1e && frame[23] == 0x61;
              out += " left " + std::to_string(left);

              // A reply injected inbound reaches the game's socket.
              sockaddr_in self{};
              socklen_t selfLen = sizeof self;
              getsockname(game, reinterpret_cast<sockaddr*>(&self), &selfLen);
              std::vector<uint8_t> reply(28 + 4, 0);
              reply[0] = 0x45, reply[3] = uint8_t(reply.size()), reply[8] = 64, reply[9] = 17;
              reply[12] = 203, reply[13] = 0, reply[14] = 113, reply[15] = 7;
              reply[16] = 192, reply[17] = 0, reply[18] = 2, reply[19] = 2;
              reply[20] = 0x1e, reply[21] = 0x61;
              std::memcpy(&reply[22], &self.sin_port, 2);
              reply[25] = uint8_t(8 + 4);
              std::memcpy(&reply[28], "pong", 4);
              divAddr in;
              in.setIfIdx(addrs[0].ifIdx());
              calcChecksums(reply, in);
              const uint32_t len = uint32_t(reply.size());
              if (auto r = h->sendBatch(reply, std::span(&len, 1), std::span(&in, 1)); !r) return r.error().text();
              timeval tv{2, 0};
              setsockopt(game, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
              char got[16] = {};
              ssize_t k = ::recv(game, got, sizeof got, 0);
              out += k == 4 ? std::string(" ") + std::string(got, 4) : std::string(" no reply");
              ::close(game);
              ::close(tap);
              h->close();
              return out;
            }),
            "5: 128 129 130 131 132 left 5 pong");
  std::filesystem::remove_all(dir);
}

// The packets a device of this network namespace dropped on the way out (/proc/net/dev).
size_t txDropped(const std::string& dev) {
  std::ifstream in("/proc/net/dev");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find(dev) == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    size_t v = 0;
    for (int i = 0; i < 12 && fields >> v; i++) {
    }
    return v;  // receive: 8 fields; transmit: bytes, packets, errors, dropped
  }
  return 0;
}

// In a namespace of its own: a burst far larger than one batch, sent while no receive runs (the
// capture tasks busy elsewhere), waits in the TUN device whole instead of being dropped.
TEST(CaptureLayerTest, ABurstSentWhileNoReceiveRunsIsKeptWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, TUN devices and routes";
  std::string dir = bareDir();
  constexpr int kBurst = 2000;
  EXPECT_EQ(inChild([&] {
              if (std::string e = ownNetwork(false); !e.empty()) return e;
              if (auto r = loadDivert(dir); !r) return r.error().text();
              auto h = divOpen("outbound and ip and (tcp or udp)", 0, 0, 0);
              if (!h) return h.error().text();
              int game = ::socket(AF_INET, SOCK_DGRAM, 0);
              sockaddr_in to = gameServer();
              std::vector<uint8_t> payload(1200, 7);
              size_t sent = 0;
              for (int i = 0; i < kBurst; i++)
                sent += ::sendto(game, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
              std::vector<uint8_t> buf(64 * kDivMtuMax);
              std::vector<divAddr> addrs(64);
              std::vector<uint32_t> lens(64);
              // What the device dropped is never read: the reads stop once the two add up.
              const size_t dropped = txDropped("orvik4");
              size_t got = 0;
              while (got + dropped < sent) {
                auto n = h->recvBatch(buf, addrs, lens);
                if (!n) return n.error().text();
                got += *n;
              }
              ::close(game);
              h->close();
              return std::to_string(sent) + " sent, " + std::to_string(got) + " read, " + std::to_string(dropped) +
                     " dropped";
            }),
            std::to_string(kBurst) + " sent, " + std::to_string(kBurst) + " read, 0 dropped");
  std::filesystem::remove_all(dir);
}

// Voluntary context switches of one thread of this process: each time it went to sleep.
long sleepsOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// In a namespace of its own: a packet wakes one of the tasks waiting on a handle, not every one
// (under load each needless wake-up takes a CPU from the game), and a shutdown wakes them all.
TEST(CaptureLayerTest, APacketWakesOneWaitingTaskAndAShutdownWakesAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, TUN devices and routes";
  std::string dir = bareDir();
  EXPECT_EQ(inChild([&] {
              if (std::string e = ownNetwork(true); !e.empty()) return e;
              if (auto r = loadDivert(dir); !r) return r.error().text();
              auto h = divOpen("outbound and ip and (tcp or udp)", 0, 0, 0);
              if (!h) return h.error().text();
              constexpr int kTasks = 3;
              std::atomic<int> got{0}, ended{0}, started{0};
              std::array<std::atomic<pid_t>, kTasks> tids{};
              std::vector<std::thread> tasks;
              for (int i = 0; i < kTasks; i++)
                tasks.emplace_back([&, i] {
                  tids[size_t(i)] = pid_t(::gettid());
                  std::vector<uint8_t> buf(2 * kDivMtuMax);
                  std::vector<divAddr> addrs(8);
                  std::vector<uint32_t> lens(8);
                  started++;
                  for (;;) {
                    auto n = h->recvBatch(buf, addrs, lens);
                    if (!n) break;
                    got += int(*n);
                  }
                  ended++;
                });
              while (started.load() < kTasks) std::this_thread::yield();
              std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every task waiting
              long before = 0;
              for (auto& t : tids) before += sleepsOf(t.load());
              int game = ::socket(AF_INET, SOCK_DGRAM, 0);
              sockaddr_in to = gameServer();
              ::sendto(game, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
              for (int i = 0; i < 200 && got.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              std::this_thread::sleep_for(std::chrono::milliseconds(200));  // any other wake-up done
              long after = 0;
              for (auto& t : tids) after += sleepsOf(t.load());
              h->shutdown();
              for (auto& t : tasks) t.join();
              ::close(game);
              h->close();
              return std::to_string(got.load()) + " packet, " + std::to_string(after - before) + " wake-up, " +
                     std::to_string(ended.load()) + " ended";
            }),
            "1 packet, 1 wake-up, 3 ended");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvik::sys::capture
