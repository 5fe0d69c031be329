#include "sys/posix/capture_routes.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/bytes.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "sys/command.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys::capture {

std::mutex mu;
World world;

namespace {

// Packets a TUN device keeps for its reader (the kernel's default is 500): a bulk transfer's
// bursts overflowed that while the capture tasks were busy, and TCP saw the drops as losses.
// 4096 is what WinDivert queues by default.
constexpr const char* kTunQueue = "4096";
// Our table, mark and rule preferences, fixed as the device names are.
constexpr const char* kTable = "5188";
constexpr const char* kMark = "0x5188";
constexpr int kPrefMark = 5180;    // our raw sockets: the main table
constexpr int kPrefSkip = 5181;    // the tunnel's own endpoint
constexpr int kPrefExempt = 5182;  // loopback and the filter's exempt ranges
constexpr int kPrefTun = 5189;     // everything else: the TUN device
constexpr int kPrefs[] = {kPrefMark, kPrefSkip, kPrefExempt, kPrefTun};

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

// The record's folder exists, is a real folder of ours, and no one else can write into it.
Result<> privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(posix::errnoErrorf(errno, "mkdir %s", dir));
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

}  // namespace

void teardown() {
  removeOurs();
  for (int* fd : {&world.tun4, &world.tun6, &world.raw4, &world.raw6})
    if (*fd >= 0) ::close(*fd), *fd = -1;
  for (auto it = world.sysctls.rbegin(); it != world.sysctls.rend(); ++it) writeFile(it->first, it->second);
  if (!world.sysctls.empty()) ::unlink(recordFile().c_str());
  world.sysctls.clear();
  world.v6 = false;
}

namespace {

Result<int> openTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENODEV || e == ENXIO) return fail("no TUN device: /dev/net/tun is missing (load the tun module)");
    return fail(posix::errnoError("no TUN device: open /dev/net/tun", e));
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(posix::errnoErrorf(e, "cannot create the TUN device %s", name));
  }
  return fd;
}

}  // namespace

int interfaceMTU(const std::string& dev) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1500;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  int mtu = ioctl(fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu >= 576 ? ifr.ifr_mtu : 1500;
  ::close(fd);
  return mtu;
}

namespace {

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
  if (fd < 0) return fail(posix::errnoError("raw socket", errno));
  int one = 1;
  if (family == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_HDRINCL, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, world.realIf.c_str(), socklen_t(world.realIf.size())) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_MARK, &world.mark, sizeof world.mark) != 0) {
    int e = errno;
    ::close(fd);
    return fail(posix::errnoErrorf(e, "raw socket on %s", world.realIf));
  }
  return fd;
}

Result<> ipRun(std::vector<std::string> argv) {
  argv.insert(argv.begin(), ipPath());
  auto r = run(argv);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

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

Result<> recordSysctls(const std::string& file, const std::vector<std::pair<std::string, std::string>>& changed) {
  if (auto d = privateDir(folderOf(file)); !d) return fail(d.error());
  std::string text;
  for (const auto& [path, value] : changed)
    if (recordable(path, value)) text += path + " " + value + "\n";
  const std::string tmp = file + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posix::errnoErrorf(errno, "record %s", tmp));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(posix::errnoErrorf(errno, "record %s", file));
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
