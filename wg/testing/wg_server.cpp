#include "wg/testing/wg_server.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/hex.h"
#include "base/text.h"
#include "wg/crypto.h"
#include "wg/testing/responder.h"

extern char** environ;

namespace orvik::wg::testing {

namespace {

constexpr const char* kNsPrefix = "orvtun-";
constexpr const char* kVethPrefix = "ovo";

// Runs argv, waits, and returns its standard output (standard error joins it in the error text).
Result<std::string> run(const std::vector<std::string>& argv, const std::string& input = "") {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return fail(errorf("pipe: %s", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  if (rc != 0) return fail(errorf("%s: %s", argv[0], std::strerror(rc)));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return fail(errorf("%s failed: %s", cmd, text));
  }
  return text;
}

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// The pid in a name of ours ("orvtun-<pid>-<n>", "ovo<pid>x<n>"), or 0.
int pidOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  int pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Leftovers of runs that died without cleaning up: their namespaces, processes and links.
void removeLeftovers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto list = run({"ip", "netns", "list"})) {
      for (auto line : split(*list, '\n')) {
        std::string name(trimSpace(line.substr(0, line.find(' '))));
        int pid = pidOf(name, kNsPrefix);
        if (pid == 0 || alive(pid)) continue;
        if (auto pids = run({"ip", "netns", "pids", name}))
          for (auto p : split(*pids, '\n'))
            if (int v = std::atoi(std::string(trimSpace(p)).c_str()); v > 0) ::kill(v, SIGKILL);
        (void)run({"ip", "netns", "del", name});
      }
    }
    if (auto links = run({"ip", "-o", "link", "show"})) {
      for (auto line : split(*links, '\n')) {
        auto parts = split(line, ':');
        if (parts.size() < 2) continue;
        std::string name(trimSpace(parts[1]));
        name = name.substr(0, name.find('@'));
        int pid = pidOf(name, kVethPrefix);
        if (pid != 0 && !alive(pid)) (void)run({"ip", "link", "del", name});
      }
    }
  });
}

// Runs fn on a task that has entered the namespace `ns`; sockets it makes live there.
Result<> inNamespace(const std::string& ns, const std::function<Result<>()>& fn) {
  Result<> r;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      r = fail(errorf("open namespace %s: %s", ns, std::strerror(errno)));
      return;
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
      r = fail(errorf("setns %s: %s", ns, std::strerror(errno)));
      ::close(fd);
      return;
    }
    ::close(fd);
    r = fn();
  });
  t.join();
  return r;
}

std::string ip4(const std::array<uint8_t, 4>& a) { return format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }
std::string b64(std::span<const uint8_t> k) { return base64Encode(k); }

}  // namespace

Result<std::unique_ptr<WgServer>> WgServer::start(WgServerOptions opts) {
  removeLeftovers();
  std::unique_ptr<WgServer> s(new WgServer());
  s->opts_ = opts;
  if (auto r = s->setUp(); !r) return fail(r.error());  // the destructor removes what was made
  return s;
}

Result<> WgServer::setUp() {
  static std::atomic<int> counter{0};
  int n = counter++ % 60;
  int pid = ::getpid();
  ns_ = format("%s%d-%d", kNsPrefix, pid, n);
  ifName_ = format("owg%dx%d", pid % 100000, n);
  vethIn_ = format("ovi%dx%d", pid % 100000, n);
  vethOut_ = format("%s%dx%d", kVethPrefix, pid, n);
  if (vethOut_.size() > 15) return fail("process id too long for interface names");
  serverVeth_ = {10, 233, uint8_t(pid % 250), uint8_t(n * 4 + 1)};
  clientVeth_ = {10, 233, uint8_t(pid % 250), uint8_t(n * 4 + 2)};

  auto server = newX25519KeyPair();
  serverPriv_ = server.priv;
  serverPub_ = server.pub;
  auto client = newX25519KeyPair();
  clientPriv_ = client.priv;
  clientPub_ = client.pub;
  randomBytes(psk_.bytes());

  if (auto r = run({"ip", "netns", "add", ns_}); !r) return fail(r.error());
  if (auto r = run({"ip", "link", "add", vethOut_, "type", "veth", "peer", "name", vethIn_}); !r) return fail(r.error());
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", vethIn_, "netns", ns_},
           {"ip", "addr", "add", ip4(clientVeth_) + "/30", "dev", vethOut_},
           {"ip", "link", "set", vethOut_, "up"},
           {"ip", "-n", ns_, "addr", "add", ip4(serverVeth_) + "/30", "dev", vethIn_},
           {"ip", "-n", ns_, "link", "set", vethIn_, "up"},
           {"ip", "-n", ns_, "link", "set", "lo", "up"},
       })
    if (auto r = run(cmd); !r) return fail(r.error());

  char tmpl[] = "orvtun-keys-XXXXXX";
  std::string base = (std::filesystem::temp_directory_path() / tmpl).string();
  if (!::mkdtemp(base.data())) return fail(errorf("mkdtemp: %s", std::strerror(errno)));
  dir_ = base;
  auto writeKey = [&](const std::string& name, std::span<const uint8_t> k) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << b64(k) << "\n";
    ::chmod(path.c_str(), 0600);
    return path;
  };
  // The server in the foreground; `ip netns exec` execs it, so the pid is the server's.
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"ip", "netns", "exec", ns_, "wireguard-go", "-f", ifName_};
    if (!opts_.program.empty()) {
      argv = {"ip", "netns", "exec", ns_, opts_.program, "--tun", ifName_,
              "--private-key", writeKey("server", serverPriv_.bytes()), "--peer", b64(clientPub_),
              "--allowed-ip", ip4(clientAddr()) + "/32", "--listen-port", std::to_string(listenPort_)};
      if (opts_.withPsk) argv.insert(argv.end(), {"--preshared-key", writeKey("psk", psk_.bytes())});
    }
    if (opts_.oneCpu) {
      // The last CPU we may run on; taskset execs wireguard-go, so the pid stays the server's.
      cpu_set_t set;
      CPU_ZERO(&set);
      int cpu = 0;
      if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
          if (CPU_ISSET(c, &set)) cpu = c;
      argv.insert(argv.begin() + 4, {"taskset", "-c", std::to_string(cpu)});
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t p = -1;
    int rc = posix_spawnp(&p, "ip", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail(errorf("wireguard-go: %s", std::strerror(rc)));
    wgPid_ = p;
  }
  bool exists = false;
  for (int i = 0; i < 100 && !exists; i++) {
    exists = run({"ip", "-n", ns_, "link", "show", ifName_}).has_value() &&
             (!opts_.program.empty() || std::filesystem::exists("/var/run/wireguard/" + ifName_ + ".sock"));
    if (!exists) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!exists) return fail("the server did not create its interface");

  if (opts_.program.empty()) {
    std::vector<std::string> set{"ip", "netns", "exec", ns_, "wg", "set", ifName_,
                                 "listen-port", std::to_string(listenPort_), "private-key", writeKey("server", serverPriv_.bytes()),
                                 "peer", b64(clientPub_), "allowed-ips", ip4(clientAddr()) + "/32"};
    if (opts_.withPsk) {
      set.push_back("preshared-key");
      set.push_back(writeKey("psk", psk_.bytes()));
    }
    if (auto r = run(set); !r) return fail(r.error());
  }
  if (auto r = run({"ip", "-n", ns_, "addr", "add", ip4(tunnelAddr()) + "/24", "dev", ifName_}); !r) return fail(r.error());
  if (auto r = run({"ip", "-n", ns_, "link", "set", ifName_, "up"}); !r) return fail(r.error());

  auto made = inNamespace(ns_, [&]() -> Result<> {
    auto s = sys::UdpSocket::listen({tunnelAddr(), opts_.echoPort});
    if (!s) return fail(s.error());
    echo_ = std::move(*s);
    return {};
  });
  if (!made) return fail(made.error());
  startEcho();
  return {};
}

void WgServer::startEcho() {
  echoThread_ = std::thread([this] {
    std::vector<uint8_t> buf(65535);
    while (!stopping_) {
      sys::UdpAddr from;
      auto n = echo_->recvFrom(buf, from);
      if (!n) {
        if (echo_->closed()) return;
        continue;
      }
      (void)echo_->sendTo(std::span<const uint8_t>(buf.data(), *n), from);
    }
  });
}

WgServer::~WgServer() {
  stopFlood();
  stopping_ = true;
  if (echo_) echo_->close();
  if (echoThread_.joinable()) echoThread_.join();
  if (replayThread_.joinable()) replayThread_.join();
  if (replayFd_ >= 0) ::close(replayFd_);
  if (wgPid_ > 0) {
    ::kill(wgPid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 40 && !gone; i++) {
      gone = waitpid(wgPid_, &status, WNOHANG) == wgPid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) {
      ::kill(wgPid_, SIGKILL);
      waitpid(wgPid_, &status, 0);
    }
  }
  if (!ns_.empty()) {
    if (auto pids = run({"ip", "netns", "pids", ns_}))
      for (auto p : split(*pids, '\n'))
        if (int v = std::atoi(std::string(trimSpace(p)).c_str()); v > 0) ::kill(v, SIGKILL);
    (void)run({"ip", "netns", "del", ns_});
  }
  if (!vethOut_.empty()) (void)run({"ip", "link", "del", vethOut_});  // already gone with its peer, normally
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string WgServer::clientConfig(std::chrono::seconds keepalive) const {
  std::string text = "[Interface]\n";
  text += "PrivateKey = " + b64(clientPriv_.bytes()) + "\n";
  text += "Address = " + ip4(clientAddr()) + "/32\n";
  text += "DNS = 1.1.1.1\n\n[Peer]\n";
  text += "PublicKey = " + b64(serverPub_) + "\n";
  if (opts_.withPsk) text += "PresharedKey = " + b64(psk_.bytes()) + "\n";
  text += "AllowedIPs = 0.0.0.0/0\n";
  text += "Endpoint = " + endpoint().str() + "\n";
  text += format("PersistentKeepalive = %d\n", keepalive.count());
  return text;
}

std::string WgServer::clientConfigWithPsk(const Key& psk) const {
  return clientConfig() + "PresharedKey = " + b64(psk.bytes()) + "\n";
}

Result<std::array<uint8_t, 4>> WgServer::addSpareClientAddress() {
  std::array<uint8_t, 4> spare{10, 234, serverVeth_[2], uint8_t(clientVeth_[3])};
  const std::string net = ip4({serverVeth_[0], serverVeth_[1], serverVeth_[2], uint8_t(serverVeth_[3] & ~3)}) + "/30";
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", ip4(spare) + "/32", "dev", vethOut_},
           // Beside the first address's own route (metric 0): taken only when that one is gone.
           {"ip", "route", "add", net, "dev", vethOut_, "src", ip4(spare), "metric", "500"},
           {"ip", "-n", ns_, "route", "add", ip4(spare) + "/32", "dev", vethIn_},
       })
    if (auto r = run(cmd); !r) return fail(r.error());
  return spare;
}

Result<> WgServer::throttleTowardServer() {
  if (auto r = run({"tc", "qdisc", "add", "dev", vethOut_, "root", "tbf", "rate", "8kbit", "burst", "1600", "limit",
                    "100000000"});
      !r)
    return fail(r.error());
  return {};
}

Result<> WgServer::removeClientAddress() {
  if (auto r = run({"ip", "addr", "del", ip4(clientVeth_) + "/30", "dev", vethOut_}); !r) return fail(r.error());
  return {};
}

Result<> WgServer::forgetClient(uint16_t clientPort) {
  std::vector<std::string> remove{"ip", "netns", "exec", ns_, "wg", "set", ifName_, "peer", b64(clientPub_), "remove"};
  if (auto r = run(remove); !r) return fail(r.error());
  std::vector<std::string> add{"ip", "netns", "exec", ns_, "wg", "set", ifName_, "peer", b64(clientPub_),
                               "allowed-ips", ip4(clientAddr()) + "/32",
                               "endpoint", ip4(clientVeth_) + ":" + std::to_string(clientPort)};
  if (opts_.withPsk) {
    add.push_back("preshared-key");
    add.push_back(dir_ + "/psk");
  }
  if (auto r = run(add); !r) return fail(r.error());
  return {};
}

Result<> WgServer::sendToClient(uint16_t port, std::span<const uint8_t> payload) {
  auto n = echo_->sendTo(payload, {clientAddr(), port});
  if (!n) return fail(n.error());
  return {};
}

Result<std::string> WgServer::nsRun(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
  return run(argv);
}

Result<WgServer::transfer> WgServer::peerTransfer() const {
  auto out = nsRun({"wg", "show", ifName_, "transfer"});
  if (!out) return fail(out.error());
  for (auto line : split(*out, '\n')) {
    auto f = split(line, '\t');
    if (f.size() == 3 && f[0] == b64(clientPub_))
      return transfer{std::stoull(std::string(f[1])), std::stoull(std::string(f[2]))};
  }
  return fail("client peer missing from wg show");
}

Result<bool> WgServer::hasHandshake() const {
  auto out = nsRun({"wg", "show", ifName_, "latest-handshakes"});
  if (!out) return fail(out.error());
  for (auto line : split(*out, '\n')) {
    auto f = split(line, '\t');
    if (f.size() == 2 && f[0] == b64(clientPub_)) return std::string(trimSpace(f[1])) != "0";
  }
  return false;
}

Result<> WgServer::dropTowardServer(int percent) {
  std::string rules = format(
      "table inet orvikloss {\n"
      "  chain input {\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    udp dport %d numgen random mod 100 < %d counter drop\n"
      "  }\n"
      "}\n",
      listenPort_, percent);
  std::vector<std::string> argv{"ip", "netns", "exec", ns_, "nft", "-f", "-"};
  auto r = run(argv, rules);
  if (!r) return fail(r.error());
  return {};
}

Result<uint64_t> WgServer::droppedTowardServer() const {
  auto out = nsRun({"nft", "list", "chain", "inet", "orvikloss", "input"});
  if (!out) return fail(out.error());
  auto at = out->find("counter packets ");
  if (at == std::string::npos) return fail("no drop counter");
  return std::stoull(out->substr(at + 16));
}

Result<> WgServer::countMessages() {
  std::string peer = ip4(clientVeth_);
  std::string rules = format(
      "table inet orvikcount {\n"
      "  chain in {\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    ip saddr %s udp dport %d @th,64,8 1 counter comment \"initiations\"\n"
      "    ip saddr %s udp dport %d @th,64,8 2 counter comment \"answers\"\n"
      "  }\n"
      "  chain out {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    ip daddr %s udp sport %d @th,64,8 2 counter comment \"responses\"\n"
      "    ip daddr %s udp sport %d @th,64,8 3 counter comment \"cookies\"\n"
      "    udp sport %d @th,64,8 3 counter comment \"all-cookies\"\n"
      "    ip daddr %s udp sport %d @th,64,8 1 counter comment \"own\"\n"
      "  }\n"
      "}\n",
      peer, listenPort_, peer, listenPort_, peer, listenPort_, peer, listenPort_, listenPort_, peer, listenPort_);
  std::vector<std::string> argv{"ip", "netns", "exec", ns_, "nft", "-f", "-"};
  if (auto r = run(argv, rules); !r) return fail(r.error());
  return {};
}

Result<WgServer::messageCounts> WgServer::messages() const {
  auto out = nsRun({"nft", "list", "table", "inet", "orvikcount"});
  if (!out) return fail(out.error());
  messageCounts c;
  for (auto line : split(*out, '\n')) {
    auto at = line.find("counter packets ");
    if (at == std::string_view::npos) continue;
    uint64_t n = std::stoull(std::string(line.substr(at + 16)));
    if (line.find("\"own\"") != std::string_view::npos) c.initiationsOut = n;
    else if (line.find("\"answers\"") != std::string_view::npos) c.responsesIn = n;
    else if (line.find("\"initiations\"") != std::string_view::npos) c.initiationsIn = n;
    else if (line.find("\"responses\"") != std::string_view::npos) c.responsesOut = n;
    else if (line.find("\"all-cookies\"") != std::string_view::npos) c.cookiesAll = n;
    else if (line.find("\"cookies\"") != std::string_view::npos) c.cookiesOut = n;
  }
  return c;
}

Result<> WgServer::flood(std::span<const uint8_t> datagram, int burst, std::chrono::milliseconds every) {
  if (floodThread_.joinable()) return fail("already flooding");
  std::vector<uint8_t> msg(datagram.begin(), datagram.end());
  int fd = -1;
  auto made = inNamespace(ns_, [&]() -> Result<> {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errorf("socket: %s", std::strerror(errno)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listenPort_);
    std::memcpy(&to.sin_addr, serverVeth_.data(), 4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return fail(errorf("connect: %s", std::strerror(errno)));
    }
    return {};
  });
  if (!made) return fail(made.error());
  flooding_ = true;
  floodThread_ = std::thread([this, fd, burst, every, msg = std::move(msg)]() mutable {
    std::vector<iovec> iov(static_cast<size_t>(burst));
    std::vector<mmsghdr> hdrs(static_cast<size_t>(burst));
    for (size_t i = 0; i < iov.size(); i++) {
      iov[i] = {msg.data(), msg.size()};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    auto next = std::chrono::steady_clock::now();
    while (flooding_) {
      (void)::sendmmsg(fd, hdrs.data(), unsigned(hdrs.size()), 0);
      next += every;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });
  return {};
}

void WgServer::stopFlood() {
  flooding_ = false;
  if (floodThread_.joinable()) floodThread_.join();
}

Result<> WgServer::replayNextData() {
  int ifindex = 0;
  auto made = inNamespace(ns_, [&]() -> Result<> {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return fail(errorf("packet socket: %s", std::strerror(errno)));
    ifindex = int(if_nametoindex(vethIn_.c_str()));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      ::close(fd);
      return fail(errorf("bind packet socket: %s", std::strerror(errno)));
    }
    replayFd_ = fd;
    return {};
  });
  if (!made) return fail(made.error());
  replayThread_ = std::thread([this, ifindex] {
    std::vector<uint8_t> f(65536);
    while (!stopping_) {
      pollfd p{replayFd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(replayFd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 14 + 20 + 8 || from.sll_pkttype != PACKET_OUTGOING) continue;
      const uint8_t* eth = f.data();
      if (eth[12] != 0x08 || eth[13] != 0x00) continue;  // IPv4
      const uint8_t* ip = eth + 14;
      size_t ihl = size_t(ip[0] & 0x0f) * 4;
      if (ip[9] != 17 || size_t(n) < 14 + ihl + 8) continue;
      uint8_t* udp = f.data() + 14 + ihl;
      uint16_t sport = uint16_t(udp[0] << 8 | udp[1]);
      size_t payload = size_t(n) - 14 - ihl - 8;
      if (sport != listenPort_ || payload <= 32 || udp[8] != 4) continue;  // transport data only
      // The captured copy may carry an unfinished offloaded checksum; none is valid for IPv4.
      udp[6] = udp[7] = 0;
      sockaddr_ll to{};
      to.sll_family = AF_PACKET;
      to.sll_ifindex = ifindex;
      to.sll_halen = 6;
      std::memcpy(to.sll_addr, eth, 6);
      ::sendto(replayFd_, f.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      replayed_ = true;
      return;
    }
  });
  return {};
}

}  // namespace orvik::wg::testing
