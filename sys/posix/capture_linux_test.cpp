#include "sys/posix/capture_linux.h"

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

namespace orvik::sys::capture {
namespace {

// The engine's filters, as it writes them.
constexpr const char* kMain =
    "outbound and !loopback and ip and (tcp or udp) and (tcp or ip.DstAddr != 198.18.1.2 or udp.DstPort != 51820) and "
    "ip.DstAddr < 224.0.0.0 and (ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255)";

// A 28-byte IPv4 header + UDP/TCP ports: protocol, destination, destination port.
std::vector<uint8_t> packet(uint8_t proto, std::array<uint8_t, 4> dst, uint16_t dport) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;  // version 4, IHL 5
  p[3] = 28;    // total length
  p[9] = proto;
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 0x30, p[21] = 0x39;                              // source port 12345
  p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);  // destination port
  return p;
}

TEST(CaptureFilterTest, ParsesTheEngineFilters) {
  auto main = parseFilter(kMain);
  ASSERT_TRUE(main) << main.error().text();
  EXPECT_TRUE(main->outbound);
  EXPECT_FALSE(main->ipv6);
  EXPECT_TRUE(main->skip);
  EXPECT_EQ(main->skipIP, (std::array<uint8_t, 4>{198, 18, 1, 2}));
  EXPECT_EQ(main->skipPort, 51820);
  EXPECT_EQ(main->exempt.size(), 6u);

  auto simple = parseFilter("outbound and ip and (tcp or udp)");
  ASSERT_TRUE(simple);
  EXPECT_TRUE(simple->exempt.empty());
  EXPECT_FALSE(simple->skip);

  auto v6 = parseFilter("outbound and ipv6 and (tcp or udp)");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->ipv6);
  auto v6NoLoopback = parseFilter("outbound and !loopback and ipv6 and (tcp or udp)");
  ASSERT_TRUE(v6NoLoopback) << v6NoLoopback.error().text();
  EXPECT_TRUE(v6NoLoopback->ipv6);

  auto dns = parseFilter("inbound and !loopback and ip and udp.SrcPort == 53");
  ASSERT_TRUE(dns);
  EXPECT_FALSE(dns->outbound);
  EXPECT_EQ(dns->srcPort, 53);
  EXPECT_FALSE(dns->tcp);
  EXPECT_TRUE(dns->ipv4);
  EXPECT_FALSE(dns->ipv6);

  auto both = parseFilter("inbound and !loopback and (ip or ipv6) and udp.SrcPort == 53");
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_FALSE(both->outbound);
  EXPECT_TRUE(both->ipv4);
  EXPECT_TRUE(both->ipv6);
  EXPECT_EQ(both->srcPort, 53);
}

// An arriving UDP datagram from `sport`: IPv4, or IPv6 behind `ext` (its first type in `next`).
std::vector<uint8_t> from4(uint16_t sport, uint16_t fragField = 0) {
  std::vector<uint8_t> p(36, 0);
  p[0] = 0x45, p[3] = 36, p[9] = 17;
  p[6] = uint8_t(fragField >> 8), p[7] = uint8_t(fragField);
  p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport);
  return p;
}
std::vector<uint8_t> from6(uint16_t sport, uint8_t next = 17, std::vector<uint8_t> ext = {}) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = next;
  p.insert(p.end(), ext.begin(), ext.end());
  std::vector<uint8_t> udp(16, 0);
  udp[0] = uint8_t(sport >> 8), udp[1] = uint8_t(sport);
  p.insert(p.end(), udp.begin(), udp.end());
  size_t plen = p.size() - 40;
  p[4] = uint8_t(plen >> 8), p[5] = uint8_t(plen);
  return p;
}

TEST(CaptureFilterTest, InboundFilterTakesUDPFromItsPortOverEitherFamily) {
  auto both = parseFilter("inbound and !loopback and (ip or ipv6) and udp.SrcPort == 53");
  auto v4 = parseFilter("inbound and !loopback and ip and udp.SrcPort == 53");
  ASSERT_TRUE(both && v4);
  const std::vector<uint8_t> hop = {60, 0, 1, 4, 0, 0, 0, 0};
  const std::vector<uint8_t> dst = {17, 0, 1, 4, 0, 0, 0, 0};
  std::vector<uint8_t> hopDst = hop;
  hopDst.insert(hopDst.end(), dst.begin(), dst.end());
  auto cut = from6(53, 0, {60, 4, 1, 4, 0, 0, 0, 0});  // claims 40 bytes, the packet ends sooner
  auto tcp4 = from4(53);
  tcp4[9] = 6;
  struct {
    const char* name;
    std::vector<uint8_t> pkt;
    bool both, v4;
  } cases[] = {
      {"IPv4 from 53", from4(53), true, true},
      {"IPv4 from 54", from4(54), false, false},
      {"IPv4 TCP from 53", tcp4, false, false},
      {"IPv4 first fragment", from4(53, 0x2000), true, true},
      {"IPv4 later fragment", from4(53, 0x0010), false, false},
      {"IPv6 from 53", from6(53), true, false},
      {"IPv6 from 54", from6(54), false, false},
      {"IPv6 hop-by-hop and destination options", from6(53, 0, hopDst), true, false},
      {"IPv6 first fragment", from6(53, 44, {17, 0, 0, 1, 0, 0, 0, 9}), true, false},
      {"IPv6 later fragment", from6(53, 44, {17, 0, 0x05, 0x01, 0, 0, 0, 9}), false, false},
      {"IPv6 truncated extension header", cut, false, false},
      {"IPv6 TCP", from6(53, 6), false, false},
      {"IPv6 header only", std::vector<uint8_t>{0x60, 0, 0, 0, 0, 0, 17, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchesInbound(*both, c.pkt.data(), c.pkt.size()), c.both);
    EXPECT_EQ(matchesInbound(*v4, c.pkt.data(), c.pkt.size()), c.v4);
  }
}

TEST(CaptureFilterTest, RefusesWhatItCannotMapWithAClearError) {
  for (const char* bad : {"", "true", "outbound and icmp", "outbound and ip and tcp.DstPort == 80",
                          "ip and (tcp or udp)", "inbound and ip and tcp", "inbound and ip and udp", "outbound and ip and udp.SrcPort == 99999",
                          "outbound and (ip or ipv6) and (tcp or udp)",
                          "outbound and ip and (ip.DstAddr < 10.0.0.9 or ip.DstAddr > 10.0.0.1)"}) {
    SCOPED_TRACE(bad);
    auto f = parseFilter(bad);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().text().starts_with("filter: ")) << f.error().text();
  }
}

TEST(CaptureFilterTest, MainFilterMatchesWhatTheEngineDiverts) {
  auto f = parseFilter(kMain);
  ASSERT_TRUE(f);
  struct {
    uint8_t proto;
    std::array<uint8_t, 4> dst;
    uint16_t port;
    bool want;
  } cases[] = {
      {17, {203, 0, 113, 7}, 7777, true},
      {6, {203, 0, 113, 7}, 443, true},
      {1, {203, 0, 113, 7}, 0, false},       // ICMP is not diverted
      {17, {198, 18, 1, 2}, 51820, false},   // the tunnel's own UDP
      {17, {198, 18, 1, 2}, 51821, true},    // another port of the server
      {6, {198, 18, 1, 2}, 51820, true},     // TCP to the server is diverted
      {17, {10, 1, 2, 3}, 53, false},
      {17, {172, 31, 255, 255}, 53, false},
      {17, {172, 32, 0, 0}, 53, true},
      {17, {192, 168, 50, 1}, 53, false},
      {17, {100, 127, 0, 1}, 53, false},
      {17, {169, 254, 1, 1}, 53, false},
      {17, {224, 0, 0, 251}, 5353, false},
      {17, {255, 255, 255, 255}, 67, false},
      {17, {223, 255, 255, 255}, 1, true},
  };
  for (const auto& c : cases) {
    auto p = packet(c.proto, c.dst, c.port);
    EXPECT_EQ(matches4(*f, p.data(), p.size()), c.want)
        << int(c.proto) << " " << int(c.dst[0]) << "." << int(c.dst[1]) << "." << int(c.dst[2]) << "."
        << int(c.dst[3]) << ":" << c.port;
  }
}

TEST(CaptureFilterTest, RangesBecomeTheirPrefixes) {
  struct {
    uint32_t lo, hi;
    std::vector<std::string> want;
  } cases[] = {
      {0x0a000000, 0x0affffff, {"10.0.0.0/8"}},
      {0xac100000, 0xac1fffff, {"172.16.0.0/12"}},
      {0xe0000000, 0xffffffff, {"224.0.0.0/3"}},
      {0, 0xffffffff, {"0.0.0.0/0"}},
      {0x01020304, 0x01020304, {"1.2.3.4/32"}},
      {0x01020303, 0x01020304, {"1.2.3.3/32", "1.2.3.4/32"}},
      {0x01020300, 0x01020305, {"1.2.3.0/30", "1.2.3.4/31"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rangePrefixes(c.lo, c.hi), c.want) << c.lo << "-" << c.hi;
}

// Runs fn in a child process and returns the text it wrote.
std::string inChild(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    _exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(p[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// A folder without WinDivert.so: the binding takes the built-in layer.
std::string bareDir() {
  auto d = std::filesystem::temp_directory_path() / ("orvik-capture-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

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

std::string readLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

int mtuOf(const char* dev) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
  int mtu = ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
  ::close(fd);
  return mtu;
}

TEST(CaptureRecordTest, RestoresOnlyNumericNetworkSysctls) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: writes sysctls in a network namespace of its own";
  const std::string dir = bareDir() + "/record";
  const std::string file = dir + "/sysctl";
  EXPECT_EQ(inChild([&] {
              if (unshare(CLONE_NEWNET) != 0) return std::string("netns");
              const std::string rp = "/proc/sys/net/ipv4/conf/lo/rp_filter";
              std::ofstream(rp) << "2\n";
              auto r = recordSysctls(file, {{rp, "1"}, {"/proc/sys/net/../kernel/hostname", "1"}, {rp, "x; rm"}});
              if (!r) return r.error().text();
              // A hand-written line naming another file is ignored as well.
              std::ofstream(file, std::ios::app) << "/etc/hostname 1\n";
              int n = restoreRecordedSysctls(file);
              return std::to_string(n) + " " + readLine(rp) + " " + std::to_string(std::filesystem::exists(file));
            }),
            "1 1 0");
  // A record in a folder that others may write to is not read.
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  EXPECT_EQ(inChild([&] {
              if (unshare(CLONE_NEWNET) != 0) return std::string("netns");
              std::ofstream(file) << "/proc/sys/net/ipv4/conf/lo/rp_filter 1\n";
              return std::to_string(restoreRecordedSysctls(file));
            }),
            "0");
  std::filesystem::remove_all(bareDir());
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
