#include "sys/posix/capture_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "sys/command.h"

namespace orvik::sys::capture {

namespace {

// Names and numbers of ours, fixed so that a later start finds what a crashed one left.
constexpr const char* kTun4 = "orvik4";
constexpr const char* kTun6 = "orvik6";
// Packets a TUN device keeps for its reader (the kernel's default is 500): a bulk transfer's
// bursts overflowed that while the capture tasks were busy, and TCP saw the drops as losses.
// 4096 is what WinDivert queues by default.
constexpr const char* kTunQueue = "4096";
constexpr const char* kTable = "5188";
constexpr const char* kMark = "0x5188";
constexpr uint32_t kMarkValue = 0x5188;
constexpr int kPrefMark = 5180;    // our raw sockets: the main table
constexpr int kPrefSkip = 5181;    // the tunnel's own endpoint
constexpr int kPrefExempt = 5182;  // loopback and the filter's exempt ranges
constexpr int kPrefTun = 5189;     // everything else: the TUN device
constexpr int kPrefs[] = {kPrefMark, kPrefSkip, kPrefExempt, kPrefTun};

// Windows error codes, as the binding reports them.
constexpr int kErrFileNotFound = 2;
constexpr int kErrAccessDenied = 5;
constexpr int kErrGenFailure = 31;
constexpr int kErrInvalidParameter = 87;
constexpr int kErrInvalidHandle = 6;
constexpr int kErrAborted = 995;

constexpr uint32_t kFlagOutbound = 1u << 17;
constexpr uint32_t kFlagIPv6 = 1u << 20;

const uintptr_t kInvalid = ~uintptr_t{0};

// iproute2's `ip`, from the system's own folders only: the search path is the caller's to set.
const std::string& ipPath() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return std::string(p);
    return std::string("/usr/sbin/ip");  // its failure to run names the missing tool
  }();
  return path;
}

// Where the sysctls a run changed are recorded, so that the next start restores what a run
// killed by a signal left changed. Root's own folder in /run (which a reboot empties, as it
// resets the sysctls).
constexpr const char* kRecordDir = "/run/orviklane";

// Runs a command and waits; its standard output and error join the error text.
Result<std::string> run(const std::vector<std::string>& argv) {
  RunResult r = systemRunner().run(
      hiddenRun(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), Command::Capture::Combined));
  if (r.status) return std::move(r.output);
  if (r.exitCode < 0) return fail(r.status.error());  // it did not run
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return fail(errorf("%s: %s", trimSpace(cmd), trimSpace(r.output)));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return std::string(trimSpace(s));
}

bool writeFile(const std::string& path, const std::string& v) {
  std::ofstream f(path);
  f << v << "\n";
  return bool(f);
}


std::string dotted(uint32_t a) { return format("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

bool parseIPv4(std::string_view s, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool parsePort(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return false;
  out = uint16_t(v);
  return true;
}

// Splits at top-level " and " (outside parentheses).
std::vector<std::string_view> conjuncts(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '(') depth++;
    if (s[i] == ')') depth--;
    if (depth == 0 && s.substr(i).starts_with(" and ")) {
      out.push_back(trimSpace(s.substr(start, i - start)));
      start = i + 5;
      i += 4;
    }
  }
  out.push_back(trimSpace(s.substr(start)));
  return out;
}

std::vector<std::string_view> disjuncts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = s.find(" or ", start)) != std::string_view::npos; start = at + 4)
    out.push_back(trimSpace(s.substr(start, at - start)));
  out.push_back(trimSpace(s.substr(start)));
  return out;
}

// "field OP value" with OP one of < > == !=.
bool comparison(std::string_view t, std::string_view field, std::string_view op, std::string_view& value) {
  std::string prefix = std::string(field) + " " + std::string(op) + " ";
  if (!t.starts_with(prefix)) return false;
  value = trimSpace(t.substr(prefix.size()));
  return true;
}

// ---- the layer's state ----

struct Handle {
  Filter filter;
  int fd = -1;       // what recv reads: a TUN device or the packet socket
  // The room a batched receive leaves for each read after the first: a read into less would cut
  // a packet. The TUN device's MTU (the stack sizes what it sends there by it); any packet's
  // length for the packet socket.
  size_t room = 40 + 65535;
  int wakeFd = -1;   // written by shutdown, so that a pending recv fails
  // What receives wait in: fd edge-triggered, so that a packet wakes one of the tasks waiting on
  // the handle, not all of them (the rest would find nothing to read); wakeFd level-triggered,
  // so that a shutdown wakes every one.
  int waitFd = -1;
  bool ownsFd = false;
  std::atomic<bool> closed{false};
  std::atomic<int> users{0};
  // One batched receive reads at a time: tasks reading the device at once would otherwise
  // interleave their reads, and a flow's packets would leave in another order than they came.
  std::mutex batchMu;
};

// A call inside a handle; close waits until none is left.
struct Use {
  explicit Use(Handle* h) : h(h) { h->users.fetch_add(1); }
  ~Use() { h->users.fetch_sub(1); }
  bool ok() const { return !h->closed.load(); }
  Handle* h;
};

struct World {
  int open = 0;  // handles open
  std::string realIf;
  uint32_t realIdx = 0;
  uint32_t mark = kMarkValue;
  int tun4 = -1, tun6 = -1, raw4 = -1, raw6 = -1;
  bool v6 = false;  // IPv6 routed into orvik6
  // sysctl files changed, with their earlier values
  std::vector<std::pair<std::string, std::string>> sysctls;
};

// Guards world and every Handle's creation; the handles are never freed (a capture task may
// still hold one across the engine's stop), only their descriptors are closed.
std::mutex mu;
World world;
std::deque<std::unique_ptr<Handle>> handles;


void setCode(int code) { errno = code; }

void removeOurs() {
  for (const char* fam : {"-4", "-6"}) {
    for (int pref : kPrefs)
      for (int i = 0; i < 64 && run({ipPath(), fam, "rule", "del", "pref", std::to_string(pref)}); i++) {
      }
    (void)run({ipPath(), fam, "route", "flush", "table", kTable});
  }
  for (const char* dev : {kTun4, kTun6})
    if (if_nametoindex(dev) != 0) (void)run({ipPath(), "link", "del", dev});
}

// This network namespace's record: the sysctls changed are the namespace's own.
std::string recordFile() {
  struct stat st{};
  unsigned long ns = ::stat("/proc/self/ns/net", &st) == 0 ? (unsigned long)st.st_ino : 0;
  return format("%s/sysctl-%d", kRecordDir, ns);
}

void setSysctl(const std::string& path, const std::string& v) {
  std::string old = readFile(path);
  if (old.empty() || old == v) return;
  if (!writeFile(path, v)) return;
  world.sysctls.emplace_back(path, old);
  if (auto r = recordSysctls(recordFile(), world.sysctls); !r) log::logf("capture: %v", r.error());
}

void teardown() {
  removeOurs();
  for (int* fd : {&world.tun4, &world.tun6, &world.raw4, &world.raw6})
    if (*fd >= 0) ::close(*fd), *fd = -1;
  for (auto it = world.sysctls.rbegin(); it != world.sysctls.rend(); ++it) writeFile(it->first, it->second);
  if (!world.sysctls.empty()) ::unlink(recordFile().c_str());
  world.sysctls.clear();
  world.v6 = false;
}

Result<int> openTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENODEV || e == ENXIO) return fail("no TUN device: /dev/net/tun is missing (load the tun module)");
    return fail(errorf("no TUN device: open /dev/net/tun: %s", std::strerror(e)));
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errorf("cannot create the TUN device %s: %s", name, std::strerror(e)));
  }
  return fd;
}

// An interface's MTU; 1500 where it cannot be read.
int interfaceMTU(const std::string& dev) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1500;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  int mtu = ioctl(fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu >= 576 ? ifr.ifr_mtu : 1500;
  ::close(fd);
  return mtu;
}

// The interface and the source address of the main table's default route.
struct DefaultRoute {
  std::string dev, src;
};
Result<DefaultRoute> defaultRoute(const char* fam, const char* probe) {
  auto out = run({ipPath(), fam, "-o", "route", "get", probe});
  if (!out) return fail(out.error());
  DefaultRoute r;
  auto words = split(*out, ' ');
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] == "dev") r.dev = std::string(trimSpace(words[i + 1]));
    if (words[i] == "src") r.src = std::string(trimSpace(words[i + 1]));
  }
  if (r.dev.empty()) return fail(errorf("no interface for %s", probe));
  return r;
}

Result<int> rawSocket(int family) {
  int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return fail(errorf("raw socket: %s", std::strerror(errno)));
  int one = 1;
  if (family == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_HDRINCL, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, world.realIf.c_str(), socklen_t(world.realIf.size())) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_MARK, &world.mark, sizeof world.mark) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errorf("raw socket on %s: %s", world.realIf, std::strerror(e)));
  }
  return fd;
}

Result<> ipRun(std::vector<std::string> argv) {
  argv.insert(argv.begin(), ipPath());
  auto r = run(argv);
  if (!r) return fail(r.error());
  return {};
}

// Builds the IPv4 path (and the IPv6 one where the system routes IPv6). Caller holds mu.
Result<> worldUp() {
  removeOurs();  // a crashed run's leftovers
  if (int n = restoreRecordedSysctls(recordFile()); n > 0)
    log::logf("capture: %d sysctls of an earlier run restored", n);
  auto route = defaultRoute("-4", "1.1.1.1");
  if (!route) return fail(errorf("no IPv4 default route: %w", route.error()));
  if (route->src.empty()) return fail(errorf("no IPv4 address on %s", route->dev));
  world.realIf = route->dev;
  world.realIdx = if_nametoindex(route->dev.c_str());
  // Packets the stack sizes for the TUN device leave on the real interface unchanged.
  const std::string mtu4 = std::to_string(interfaceMTU(route->dev));

  auto t4 = openTun(kTun4);
  if (!t4) return fail(t4.error());
  world.tun4 = *t4;
  auto r4 = rawSocket(AF_INET);
  if (!r4) return fail(r4.error());
  world.raw4 = *r4;

  // Replies from the tunnel arrive on the TUN device and direct replies on the real interface,
  // while the route back to a remote address leads into the TUN device: strict reverse-path
  // checks would drop both, so they become loose (2) where they were strict.
  for (const std::string& dev : {std::string("all"), world.realIf})
    if (readFile("/proc/sys/net/ipv4/conf/" + dev + "/rp_filter") == "1")
      setSysctl("/proc/sys/net/ipv4/conf/" + dev + "/rp_filter", "2");
  setSysctl(format("/proc/sys/net/ipv6/conf/%s/disable_ipv6", kTun4), "1");
  setSysctl(format("/proc/sys/net/ipv4/conf/%s/rp_filter", kTun4), "0");

  // The TUN device has no address of its own: the route's source is the real interface's
  // address, so captured packets carry it both ways.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"link", "set", kTun4, "mtu", mtu4, "txqueuelen", kTunQueue, "up"},
           {"-4", "route", "add", "default", "dev", kTun4, "table", kTable, "src", route->src},
           {"-4", "rule", "add", "pref", std::to_string(kPrefMark), "fwmark", kMark, "lookup", "main"},
           {"-4", "rule", "add", "pref", std::to_string(kPrefExempt), "to", "127.0.0.0/8", "lookup", "main"},
           {"-4", "rule", "add", "pref", std::to_string(kPrefTun), "lookup", kTable},
       })
    if (auto r = ipRun(cmd); !r) return fail(r.error());

  auto route6 = defaultRoute("-6", "2001:db8::1");
  if (route6 && !route6->src.empty()) {
    auto t6 = openTun(kTun6);
    if (!t6) return fail(t6.error());
    world.tun6 = *t6;
    auto r6 = rawSocket(AF_INET6);
    if (!r6) return fail(r6.error());
    world.raw6 = *r6;
    std::vector<std::vector<std::string>> cmds{
        {"link", "set", kTun6, "mtu", std::to_string(interfaceMTU(route6->dev)), "txqueuelen", kTunQueue, "up"},
        {"-6", "route", "add", "default", "dev", kTun6, "table", kTable, "src", route6->src},
        {"-6", "rule", "add", "pref", std::to_string(kPrefMark), "fwmark", kMark, "lookup", "main"},
    };
    for (const char* local : {"::1/128", "fe80::/10", "ff00::/8", "fc00::/7"})
      cmds.push_back({"-6", "rule", "add", "pref", std::to_string(kPrefExempt), "to", local, "lookup", "main"});
    cmds.push_back({"-6", "rule", "add", "pref", std::to_string(kPrefTun), "lookup", kTable});
    for (const auto& cmd : cmds)
      if (auto r = ipRun(cmd); !r) return fail(r.error());
    world.v6 = true;
  } else {
    // No IPv6 path here: the device exists so that the IPv6 handle opens, and sees nothing.
    auto t6 = openTun(kTun6);
    if (!t6) return fail(t6.error());
    world.tun6 = *t6;
    (void)ipRun({"link", "set", kTun6, "up"});
  }
  log::logf("capture: TUN devices %s/%s as the default path, direct path on %s", kTun4, kTun6, world.realIf);
  return {};
}

// The rules for one IPv4 capture filter's exemptions. Caller holds mu.
Result<> addExemptions(const Filter& f) {
  if (f.skip) {
    if (auto r = ipRun({"-4", "rule", "add", "pref", std::to_string(kPrefSkip), "to",
                        dotted(loadBE32(f.skipIP.data())), "ipproto", "udp", "dport", std::to_string(f.skipPort),
                        "lookup", "main"});
        !r)
      return fail(r.error());
  }
  for (auto [lo, hi] : f.exempt)
    for (const auto& p : rangePrefixes(lo, hi))
      if (auto r = ipRun({"-4", "rule", "add", "pref", std::to_string(kPrefExempt), "to", p, "lookup", "main"}); !r)
        return fail(r.error());
  return {};
}

// A copy of each arriving UDP packet from `port` on the real interface, IPv4 and/or IPv6 as the
// filter asks. The kernel filters, so that the task does not wake for every arriving packet;
// IPv6 packets with extension headers are left to matchesInbound.
Result<int> packetSocket(const Filter& f) {
  // Protocol 0 until the filter is attached: nothing unfiltered queues up before it.
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errorf("packet socket: %s", std::strerror(errno)));
  const uint32_t port = uint16_t(f.srcPort);
  // Offsets from the network header (a datagram packet socket has no link header).
  enum : uint8_t { kV4 = 3, kV6 = 10, kV6UDP = 16, kDrop = 18, kAccept = 19 };
  auto jump = [](uint8_t at, uint16_t op, uint32_t k, uint8_t yes, uint8_t no) {
    return sock_filter BPF_JUMP(op, k, uint8_t(yes - at - 1), uint8_t(no - at - 1));
  };
  constexpr uint16_t kEq = BPF_JMP | BPF_JEQ | BPF_K;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL)),  // 0: link protocol
      jump(1, kEq, ETH_P_IP, f.ipv4 ? kV4 : kDrop, 2),
      jump(2, kEq, ETH_P_IPV6, f.ipv6 ? kV6 : kDrop, kDrop),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // 3: IPv4 protocol
      jump(4, kEq, 17, 5, kDrop),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                     // 5: flags and fragment offset
      jump(6, BPF_JMP | BPF_JSET | BPF_K, 0x1fff, kDrop, 7),   // a later fragment: drop
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                    // 7: X = header length
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),                     // 8: source port
      jump(9, kEq, port, kAccept, kDrop),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),  // 10: IPv6 next header
      jump(11, kEq, 17, kV6UDP, 12),
      jump(12, kEq, 0, kAccept, 13),   // hop-by-hop options
      jump(13, kEq, 43, kAccept, 14),  // routing
      jump(14, kEq, 44, kAccept, 15),  // fragment
      jump(15, kEq, 60, kAccept, kDrop),  // destination options
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 40),  // 16: source port after the fixed header
      jump(17, kEq, port, kAccept, kDrop),
      BPF_STMT(BPF_RET | BPF_K, 0),       // 18
      BPF_STMT(BPF_RET | BPF_K, 0xffff),  // 19
  };
  static_assert(sizeof code / sizeof code[0] == kAccept + 1);
  sock_fprog prog{uint16_t(sizeof code / sizeof code[0]), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errorf("packet socket filter: %s", std::strerror(e)));
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(f.ipv4 && f.ipv6 ? ETH_P_ALL : f.ipv6 ? ETH_P_IPV6 : ETH_P_IP);
  sll.sll_ifindex = int(world.realIdx);
  int one = 1;
  (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errorf("packet socket on %s: %s", world.realIf, std::strerror(e)));
  }
  return fd;
}

void sendDirect(const uint8_t* pkt, size_t n) {
  if (n >= 20 && (pkt[0] >> 4) == 4 && world.raw4 >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, pkt + 16, 4);
    (void)::sendto(world.raw4, pkt, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else if (n >= 40 && (pkt[0] >> 4) == 6 && world.raw6 >= 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, pkt + 24, 16);
    (void)::sendto(world.raw6, pkt, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

// ---- the eight functions: WinDivert's six, and its batched receive and send ----

void* divOpen(const char* filter, int32_t layer, int16_t, uint64_t) {
  if (geteuid() != 0) {
    log::logf("capture: the Linux capture layer needs root");
    setCode(kErrAccessDenied);
    return reinterpret_cast<void*>(kInvalid);
  }
  auto f = parseFilter(filter ? filter : "");
  if (!f || layer != 0) {
    log::logf("capture: %s", f ? std::string("only the network layer is offered") : f.error().text());
    setCode(kErrInvalidParameter);
    return reinterpret_cast<void*>(kInvalid);
  }
  std::lock_guard lk(mu);
  auto h = std::make_unique<Handle>();
  h->filter = *f;
  int code = 0;
  if (world.open == 0) {
    if (auto r = worldUp(); !r) {
      log::logf("capture: %s", r.error().text());
      code = r.error().text().starts_with("no TUN device") ? kErrFileNotFound : kErrGenFailure;
      teardown();
      setCode(code);
      return reinterpret_cast<void*>(kInvalid);
    }
  }
  Result<> ready;
  if (!f->outbound) {
    auto ps = packetSocket(*f);
    if (ps) h->fd = *ps, h->ownsFd = true;
    else ready = fail(ps.error());
  } else if (f->ipv6) {
    h->fd = world.tun6;
    h->room = size_t(interfaceMTU(kTun6));
  } else {
    h->fd = world.tun4;
    h->room = size_t(interfaceMTU(kTun4));
    ready = addExemptions(*f);
  }
  if (ready) {
    h->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (h->wakeFd < 0) ready = fail(errorf("eventfd: %s", std::strerror(errno)));
  }
  if (ready) {
    h->waitFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event packets{}, wake{};
    packets.events = EPOLLIN | EPOLLET;
    packets.data.u32 = 0;
    wake.events = EPOLLIN;
    wake.data.u32 = 1;
    if (h->waitFd < 0 || epoll_ctl(h->waitFd, EPOLL_CTL_ADD, h->fd, &packets) != 0 ||
        epoll_ctl(h->waitFd, EPOLL_CTL_ADD, h->wakeFd, &wake) != 0)
      ready = fail(errorf("epoll: %s", std::strerror(errno)));
  }
  if (!ready) {
    log::logf("capture: %s", ready.error().text());
    if (h->ownsFd) ::close(h->fd);
    if (h->wakeFd >= 0) ::close(h->wakeFd);
    if (h->waitFd >= 0) ::close(h->waitFd);
    if (world.open == 0) teardown();
    setCode(kErrGenFailure);
    return reinterpret_cast<void*>(kInvalid);
  }
  world.open++;
  handles.push_back(std::move(h));
  return handles.back().get();
}

// Until the handle may have a packet (true) or was shut down or failed (false, code set).
// Every task reads before it waits, so a packet that came with no edge of its own (behind one
// another task was woken for) is read by the next task back from its work.
bool waitReadable(Handle* h) {
  epoll_event ev[2];
  const int k = ::epoll_wait(h->waitFd, ev, 2, -1);
  if (k < 0 && errno != EINTR) return setCode(kErrGenFailure), false;
  for (int i = 0; i < k; i++)
    if (ev[i].data.u32 == 1) return setCode(kErrAborted), false;
  return true;
}

// One packet into buf: 1 with its length and record, 0 on failure (the code set), or, when
// `wait` is false, -1 where a wait would begin.
int recvOne(Handle* h, const Use& use, uint8_t* out, unsigned len, unsigned* recvLen, void* addrv, bool wait) {
  for (;;) {
    if (!use.ok()) return setCode(kErrAborted), 0;
    // Read first: under load the next packet is there already, and one poll serves many reads.
    // The packet socket says where a packet went: one this machine sent is no answer to it.
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = h->ownsFd ? ::recvfrom(h->fd, out, len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen)
                          : ::read(h->fd, out, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return setCode(kErrGenFailure), 0;
      if (!wait) return -1;
      if (!waitReadable(h)) return 0;
      continue;
    }
    size_t m = size_t(n);
    const Filter& f = h->filter;
    uint32_t flags = 0;
    if (!f.outbound) {
      if (from.sll_pkttype == PACKET_OUTGOING || !matchesInbound(f, out, m)) continue;
      if ((out[0] >> 4) == 6) flags = kFlagIPv6;
    } else if (f.ipv6) {
      flags = kFlagOutbound | kFlagIPv6;
      // Only TCP and UDP right after the fixed header; the rest goes on by itself.
      if (m < 40 || (out[0] >> 4) != 6 || !((out[6] == 6 && f.tcp) || (out[6] == 17 && f.udp))) {
        sendDirect(out, m);
        continue;
      }
    } else {
      flags = kFlagOutbound;
      if (!matches4(f, out, m)) {
        sendDirect(out, m);
        continue;
      }
    }
    // WINDIVERT_ADDRESS: Timestamp, Flags, Reserved2, then the interface indices.
    auto* addr = static_cast<uint8_t*>(addrv);
    std::memset(addr, 0, 80);
    int64_t ts = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(addr, &ts, 8);
    std::memcpy(addr + 8, &flags, 4);
    uint32_t idx = world.realIdx;
    for (int i = 0; i < 4; i++) addr[16 + i] = uint8_t(idx >> (8 * i));
    *recvLen = unsigned(m);
    return 1;
  }
}

int divRecv(void* hv, void* buf, unsigned len, unsigned* recvLen, void* addrv) {
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  return recvOne(h, use, static_cast<uint8_t*>(buf), len, recvLen, addrv, true) == 1 ? 1 : 0;
}

// Several packets per wake-up: waits for the first, then reads on while packets are queued
// (the descriptors are non-blocking) and records and room are left. A shutdown in between ends
// the batch with what it holds.
int divRecvEx(void* hv, void* buf, unsigned len, unsigned* recvLen, uint64_t flags, void* addrv, unsigned* addrLen,
              void* overlapped) {
  if (flags != 0 || overlapped || !buf || !addrv || !addrLen || *addrLen < 80) return setCode(kErrInvalidParameter), 0;
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  const size_t most = std::min<size_t>(*addrLen / 80, 0xFF);
  auto* out = static_cast<uint8_t*>(buf);
  auto* addrs = static_cast<uint8_t*>(addrv);
  unsigned n = 0;
  for (;;) {
    {
      // Taken to read, never to wait: a packet still wakes one task.
      std::lock_guard batch(h->batchMu);
      const int first = recvOne(h, use, out, len, &n, addrs, false);
      if (first == 0) return 0;
      if (first == 1) {
        size_t count = 1, used = n;
        while (count < most && len - used >= h->room && use.ok()) {
          if (recvOne(h, use, out + used, unsigned(len - used), &n, addrs + count * 80, false) != 1) break;
          used += n;
          count++;
        }
        if (recvLen) *recvLen = unsigned(used);
        *addrLen = unsigned(count * 80);
        return 1;
      }
    }
    if (!waitReadable(h)) return 0;
  }
}

int divSend(void* hv, const void* pkt, unsigned len, unsigned* sent, const void* addrv) {
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  if (!use.ok()) return setCode(kErrInvalidHandle), 0;
  if (sent) *sent = len;
  if (!h->filter.outbound) return 1;  // a copy: the answer itself went on already
  uint32_t flags;
  std::memcpy(&flags, static_cast<const uint8_t*>(addrv) + 8, 4);
  const auto* p = static_cast<const uint8_t*>(pkt);
  if (flags & kFlagOutbound) {
    sendDirect(p, len);
    return 1;
  }
  // Inbound: the stack reads it from the TUN device as an arriving packet.
  int fd = (len > 0 && (p[0] >> 4) == 6) ? world.tun6 : world.tun4;
  if (::write(fd, p, len) < 0) return setCode(kErrGenFailure), 0;
  return 1;
}

// The length of the IPv4 or IPv6 packet at p from its header; 0 when none fits in n bytes.
size_t ipLength(const uint8_t* p, size_t n) {
  size_t len = 0;
  if (n >= 20 && (p[0] >> 4) == 4) len = size_t(p[2]) << 8 | p[3];
  if (n >= 40 && (p[0] >> 4) == 6) len = 40 + (size_t(p[4]) << 8 | p[5]);
  return len >= 20 && len <= n ? len : 0;
}

// Outbound packets of one family leave through their raw socket in one sendmmsg per run; one
// that the stack refuses is skipped, as a single send would lose it alone.
class directBatch {
 public:
  void add(const uint8_t* p, size_t n) {
    const bool v6 = (p[0] >> 4) == 6;
    if (count_ > 0 && (v6 != v6_ || count_ == kMost)) flush();
    v6_ = v6;
    iov_[count_] = {const_cast<uint8_t*>(p), n};
    msghdr& m = msgs_[count_].msg_hdr;
    m = {};
    if (v6) {
      auto& to = *reinterpret_cast<sockaddr_in6*>(&to_[count_]);
      to = {};
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, p + 24, 16);
      m.msg_namelen = sizeof(sockaddr_in6);
    } else {
      auto& to = *reinterpret_cast<sockaddr_in*>(&to_[count_]);
      to = {};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, p + 16, 4);
      m.msg_namelen = sizeof(sockaddr_in);
    }
    m.msg_name = &to_[count_];
    m.msg_iov = &iov_[count_];
    m.msg_iovlen = 1;
    count_++;
  }
  void flush() {
    const int fd = v6_ ? world.raw6 : world.raw4;
    for (unsigned at = 0; fd >= 0 && at < count_;) {
      int k = ::sendmmsg(fd, msgs_ + at, count_ - at, 0);
      if (k < 0 && errno == EINTR) continue;
      at += k > 0 ? unsigned(k) : 1;  // the one that failed is skipped
    }
    count_ = 0;
  }

 private:
  static constexpr unsigned kMost = 64;
  mmsghdr msgs_[kMost];
  iovec iov_[kMost];
  sockaddr_storage to_[kMost];
  unsigned count_ = 0;
  bool v6_ = false;
};

// Packets back to back, one record each: outbound ones leave on the real interface in runs of
// sendmmsg, inbound ones are written to the TUN device in order. Every packet is tried; a
// failed TUN write fails the call at the end.
int divSendEx(void* hv, const void* pkt, unsigned len, unsigned* sent, uint64_t flags, const void* addrv,
              unsigned addrLen, void* overlapped) {
  const size_t count = addrLen / 80;
  if (flags != 0 || overlapped || !pkt || !addrv || addrLen % 80 != 0 || count == 0 || count > 0xFF)
    return setCode(kErrInvalidParameter), 0;
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  if (!use.ok()) return setCode(kErrInvalidHandle), 0;
  const auto* p = static_cast<const uint8_t*>(pkt);
  const auto* records = static_cast<const uint8_t*>(addrv);
  // The packets must split into exactly one per record.
  size_t at = 0, n = 0;
  for (size_t i = 0; i < count; i++, at += n)
    if ((n = ipLength(p + at, len - at)) == 0) return setCode(kErrInvalidParameter), 0;
  if (at != len) return setCode(kErrInvalidParameter), 0;
  if (sent) *sent = len;
  if (!h->filter.outbound) return 1;  // copies: the answers went on already
  directBatch direct;
  bool ok = true;
  at = 0;
  for (size_t i = 0; i < count; i++, at += n) {
    n = ipLength(p + at, len - at);
    uint32_t fl;
    std::memcpy(&fl, records + i * 80 + 8, 4);
    if (fl & kFlagOutbound) {
      direct.add(p + at, n);
      continue;
    }
    direct.flush();  // the order of the batch holds across the two paths
    int fd = (p[at] >> 4) == 6 ? world.tun6 : world.tun4;
    if (::write(fd, p + at, n) < 0) ok = false;
  }
  direct.flush();
  if (!ok) return setCode(kErrGenFailure), 0;
  return 1;
}

int divShutdown(void* hv, int32_t) {
  auto* h = static_cast<Handle*>(hv);
  h->closed.store(true);
  uint64_t one = 1;
  if (h->wakeFd >= 0) (void)!::write(h->wakeFd, &one, sizeof one);
  return 1;
}

int divClose(void* hv) {
  auto* h = static_cast<Handle*>(hv);
  divShutdown(hv, 3);
  while (h->users.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lk(mu);
  if (h->fd < 0) return 1;  // closed before
  if (h->ownsFd) ::close(h->fd);
  if (h->wakeFd >= 0) ::close(h->wakeFd);
  if (h->waitFd >= 0) ::close(h->waitFd);
  h->fd = h->wakeFd = h->waitFd = -1;
  if (--world.open == 0) {
    teardown();
    log::logf("capture: TUN devices, routes and rules removed");
  }
  return 1;
}

// IPv4 header, TCP and UDP checksums, computed whole.
int divChecksums(void* pkt, unsigned len, void*, uint64_t) {
  return fillChecksums4({static_cast<uint8_t*>(pkt), len}) ? 1 : 0;
}

char builtinTag;

}  // namespace

void* builtinLibrary() { return &builtinTag; }

void* builtinProc(const char* name) {
  std::string_view n(name);
  if (n == "WinDivertOpen") return reinterpret_cast<void*>(&divOpen);
  if (n == "WinDivertRecv") return reinterpret_cast<void*>(&divRecv);
  if (n == "WinDivertSend") return reinterpret_cast<void*>(&divSend);
  if (n == "WinDivertRecvEx") return reinterpret_cast<void*>(&divRecvEx);
  if (n == "WinDivertSendEx") return reinterpret_cast<void*>(&divSendEx);
  if (n == "WinDivertShutdown") return reinterpret_cast<void*>(&divShutdown);
  if (n == "WinDivertClose") return reinterpret_cast<void*>(&divClose);
  if (n == "WinDivertHelperCalcChecksums") return reinterpret_cast<void*>(&divChecksums);
  return nullptr;
}

Result<> available() {
  struct stat st{};
  if (::stat("/dev/net/tun", &st) != 0) return fail("no TUN device: /dev/net/tun is missing (load the tun module)");
  return {};
}

namespace {

// The record's folder exists, is a real folder of ours, and no one else can write into it.
Result<> privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errorf("mkdir %s: %s", dir, std::strerror(errno)));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022))
    return fail(errorf("%s is not a private folder", dir));
  return {};
}

std::string folderOf(const std::string& file) {
  auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// A sysctl the record may name: a file under /proc/sys/net/ without any way up, and a number.
bool recordable(std::string_view path, std::string_view value) {
  constexpr std::string_view kNet = "/proc/sys/net/";
  if (!path.starts_with(kNet) || path.find("..") != std::string_view::npos) return false;
  if (value.empty() || value.size() > 20) return false;
  for (char c : value)
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

}  // namespace

Result<> recordSysctls(const std::string& file, const std::vector<std::pair<std::string, std::string>>& changed) {
  if (auto d = privateDir(folderOf(file)); !d) return fail(d.error());
  std::string text;
  for (const auto& [path, value] : changed)
    if (recordable(path, value)) text += path + " " + value + "\n";
  const std::string tmp = file + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errorf("record %s: %s", tmp, std::strerror(errno)));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(errorf("record %s: %s", file, std::strerror(errno)));
  }
  return {};
}

int restoreRecordedSysctls(const std::string& file) {
  if (!privateDir(folderOf(file))) return 0;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size < 65536) {
    text.resize(size_t(st.st_size));
    ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? size_t(n) : 0);
  }
  ::close(fd);
  // Written back in the reverse order of their change, as a clean end does.
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string_view line : split(text, '\n')) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view path = line.substr(0, space), value = trimSpace(line.substr(space + 1));
    if (recordable(path, value)) rows.emplace_back(std::string(path), std::string(value));
  }
  int restored = 0;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) restored += writeFile(it->first, it->second);
  ::unlink(file.c_str());
  return restored;
}

Result<Filter> parseFilter(std::string_view text) {
  Filter f;
  bool dir = false, family = false;
  for (std::string_view t : conjuncts(text)) {
    std::string_view v;
    if (t == "outbound" || t == "inbound") {
      f.outbound = t == "outbound";
      dir = true;
    } else if (t == "!loopback") {
      // The TUN path never carries loopback traffic.
    } else if (t == "ip" || t == "ipv6" || t == "(ip or ipv6)") {
      f.ipv4 = t != "ipv6";
      f.ipv6 = t != "ip";
      family = true;
    } else if (t == "tcp" || t == "udp" || t == "(tcp or udp)") {
      f.tcp = t != "udp";
      f.udp = t != "tcp";
    } else if (comparison(t, "udp.SrcPort", "==", v)) {
      uint16_t port;
      if (!parsePort(v, port)) return fail(errorf("filter: bad port in %s", t));
      f.srcPort = port;
      f.tcp = false;
    } else if (comparison(t, "ip.DstAddr", "<", v)) {
      uint32_t a;
      if (!parseIPv4(v, a) || a == 0) return fail(errorf("filter: bad address in %s", t));
      f.exempt.emplace_back(a, 0xffffffffu);
    } else if (t.starts_with("(") && t.ends_with(")")) {
      auto parts = disjuncts(t.substr(1, t.size() - 2));
      std::string_view a, b;
      uint32_t lo, hi;
      uint16_t port;
      if (parts.size() == 3 && parts[0] == "tcp" && comparison(parts[1], "ip.DstAddr", "!=", a) &&
          comparison(parts[2], "udp.DstPort", "!=", b) && parseIPv4(a, lo) && parsePort(b, port)) {
        f.skip = true;
        for (int i = 0; i < 4; i++) f.skipIP[size_t(i)] = uint8_t(lo >> (24 - 8 * i));
        f.skipPort = port;
      } else if (parts.size() == 2 && comparison(parts[0], "ip.DstAddr", "<", a) &&
                 comparison(parts[1], "ip.DstAddr", ">", b) && parseIPv4(a, lo) && parseIPv4(b, hi) && lo <= hi) {
        f.exempt.emplace_back(lo, hi);
      } else {
        return fail(errorf("filter: not understood: %s", t));
      }
    } else {
      return fail(errorf("filter: not understood: %s", t));
    }
  }
  if (!dir || !family) return fail(errorf("filter: needs a direction and ip or ipv6: %s", text));
  if (f.outbound && f.ipv4 && f.ipv6) return fail(errorf("filter: outbound capture takes one of ip or ipv6: %s", text));
  if (!f.outbound && (f.tcp || f.srcPort < 0))
    return fail(errorf("filter: only inbound UDP from one source port is offered: %s", text));
  return f;
}

bool matches4(const Filter& f, const uint8_t* pkt, size_t n) {
  if (n < 20 || (pkt[0] >> 4) != 4) return false;
  uint8_t proto = pkt[9];
  if (!((proto == 6 && f.tcp) || (proto == 17 && f.udp))) return false;
  uint32_t dst = loadBE32(pkt + 16);
  for (auto [lo, hi] : f.exempt)
    if (dst >= lo && dst <= hi) return false;
  if (f.skip && proto == 17 && dst == loadBE32(f.skipIP.data())) {
    size_t ihl = size_t(pkt[0] & 15) * 4;
    if (n >= ihl + 4 && uint16_t(pkt[ihl + 2] << 8 | pkt[ihl + 3]) == f.skipPort) return false;
  }
  return true;
}

bool matchesInbound(const Filter& f, const uint8_t* pkt, size_t n) {
  if (f.outbound || n == 0) return false;
  size_t at = 0, end = n;
  if ((pkt[0] >> 4) == 4) {
    if (!f.ipv4 || n < 20 || pkt[9] != 17) return false;
    if (((pkt[6] << 8 | pkt[7]) & 0x1fff) != 0) return false;  // a later fragment
    at = size_t(pkt[0] & 15) * 4;
    end = std::min(n, size_t(pkt[2] << 8 | pkt[3]));
    if (at < 20 || end < at + 8) return false;
  } else if ((pkt[0] >> 4) == 6) {
    if (!f.ipv6 || n < 40) return false;
    end = std::min(n, 40 + size_t(pkt[4] << 8 | pkt[5]));
    uint8_t next = pkt[6];
    at = 40;
    // Each step moves at least 8 bytes, so the walk ends.
    while (next != 17) {
      if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
        if (end < at + 2) return false;
        const size_t len = (size_t(pkt[at + 1]) + 1) * 8;
        next = pkt[at];
        at += len;
      } else if (next == 44) {  // fragment: only the first one carries the UDP header
        if (end < at + 8 || ((pkt[at + 2] << 8 | pkt[at + 3]) & 0xfff8) != 0) return false;
        next = pkt[at];
        at += 8;
      } else {
        return false;
      }
    }
    if (end < at + 8) return false;
  } else {
    return false;
  }
  return f.srcPort < 0 || (pkt[at] << 8 | pkt[at + 1]) == f.srcPort;
}

std::vector<std::string> rangePrefixes(uint32_t lo, uint32_t hi) {
  std::vector<std::string> out;
  uint64_t a = lo;
  while (a <= hi) {
    int len = 32;
    // The largest aligned block starting at a that stays inside the range.
    while (len > 0) {
      uint64_t size = uint64_t(1) << (33 - len);
      if ((a & (size - 1)) != 0 || a + size - 1 > hi) break;
      len--;
    }
    out.push_back(format("%s/%d", dotted(uint32_t(a)), len));
    a += uint64_t(1) << (32 - len);
  }
  return out;
}

}  // namespace orvik::sys::capture
