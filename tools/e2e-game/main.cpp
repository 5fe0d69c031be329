// e2e-game: the programs of the network-namespace world.
//
//   e2e-game serve IP PORT            UDP and TCP echo; each answer starts "from=ADDR:PORT "
//   e2e-game udp HOST PORT [N] [MS]   N datagrams (0: forever) every MS ms, numbered; prints each
//                                     answer as "from=ADDR:PORT seq=I rtt_ms=X", matched to its
//                                     datagram by number, "lost seq=I" for one unanswered after
//                                     1 s, and at the end "sent=N answered=N lost=N"
//   e2e-game tcp HOST PORT            one line over TCP; prints the answer
//   e2e-game dns SERVER NAME          asks SERVER (port 53, IPv4 or IPv6) for NAME's A records;
//                                     prints each address as "a=IP", fails on no answer
//   e2e-game fwd PORT NETNS TOPORT    forwards 127.0.0.1:PORT here to 127.0.0.1:TOPORT in NETNS
//   e2e-game http METHOD PORT PATH [TOKEN [BODY]]
//                                     one request to 127.0.0.1:PORT (the client's UI API, the
//                                     panel); prints the body, fails on no answer or status >= 400
//
// HOST is an IPv4 or IPv6 address or a name; udp's IPv6 socket is dual-stack (a v4-mapped
// HOST such as ::ffff:203.0.113.7 sends IPv4). Copied under a game's file name (game.exe), it is the program whose traffic the client steers.
#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

namespace {

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

// A numeric address or a name (resolved through the system's resolver), and a port.
Addr addrOf(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0 || !res) {
    std::fprintf(stderr, "cannot resolve %s\n", host);
    std::exit(2);
  }
  Addr a;
  std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  freeaddrinfo(res);
  return a;
}

std::string peerText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    std::string out = "[";
    out += ip;
    out += "]:";
    out += std::to_string(ntohs(a.sin6_port));
    return out;
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void serveTCPConn(int c, std::string peer) {
  char buf[65536];
  for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
    std::string out = "from=" + peer + " " + std::string(buf, size_t(n));
    if (::write(c, out.data(), out.size()) < 0) break;
  }
  ::close(c);
}

int serve(const char* ip, const char* port) {
  Addr a = addrOf(ip, port);
  int u = ::socket(a.family(), SOCK_DGRAM, 0);
  int t = ::socket(a.family(), SOCK_STREAM, 0);
  int one = 1;
  setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(u, a.sa(), a.len) != 0) die("bind udp");
  if (::bind(t, a.sa(), a.len) != 0) die("bind tcp");
  if (::listen(t, 64) != 0) die("listen");
  std::thread([t] {
    for (;;) {
      sockaddr_storage p{};
      socklen_t pl = sizeof p;
      int c = ::accept(t, reinterpret_cast<sockaddr*>(&p), &pl);
      if (c < 0) continue;
      std::thread(serveTCPConn, c, peerText(p)).detach();
    }
  }).detach();
  char buf[65536];
  for (;;) {
    sockaddr_storage p{};
    socklen_t pl = sizeof p;
    ssize_t n = ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&p), &pl);
    if (n < 0) continue;
    std::string out = "from=" + peerText(p) + " " + std::string(buf, size_t(n));
    (void)::sendto(u, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&p), pl);
  }
}

// Answers later than this count as lost: a game has long moved on by then.
constexpr auto kLostAfter = std::chrono::seconds(1);
// Datagrams whose answer may still come; one older than the window is settled (lost) first.
constexpr size_t kWindow = 4096;

struct Sent {
  long seq = -1;
  std::chrono::steady_clock::time_point at{};
  bool answered = false;
};

// The sequence number in an echo's answer: "from=ADDR:PORT seq=N ..."; -1 when there is none.
long seqOf(const char* text, size_t n) {
  std::string s(text, n);
  size_t at = s.find(" seq=");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  long v = std::strtol(s.c_str() + at + 5, &end, 10);
  return end == s.c_str() + at + 5 || v < 0 ? -1 : v;
}

int udp(const char* ip, const char* port, long count, long intervalMs) {
  using Clock = std::chrono::steady_clock;
  Addr a = addrOf(ip, port);
  int s = ::socket(a.family(), SOCK_DGRAM, 0);
  if (s < 0) die("socket");
  // An IPv6 socket is dual-stack, as game engines open theirs: a v4-mapped HOST goes out as IPv4.
  int off = 0;
  if (a.family() == AF_INET6) (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::connect(s, a.sa(), a.len) != 0) die("connect");
  static Sent window[kWindow];
  const auto interval = std::chrono::milliseconds(intervalMs < 0 ? 0 : intervalMs);
  const auto lostAfter = std::max<Clock::duration>(kLostAfter, interval);
  long sent = 0, oldest = 0, answered = 0, lost = 0;
  bool readerGone = false;
  // Settles the oldest datagrams: answered ones are done, unanswered ones that are due (or that
  // must make room in the window) are lost.
  auto settle = [&](Clock::time_point now, long mustBelow) {
    for (; oldest < sent; oldest++) {
      Sent& d = window[size_t(oldest) % kWindow];
      if (d.answered) continue;
      if (oldest >= mustBelow && now - d.at < lostAfter) break;
      std::printf("lost seq=%ld\n", oldest);
      lost++;
      if (std::fflush(stdout) != 0) readerGone = true;
    }
  };
  auto next = Clock::now();
  char buf[2048];
  while (!readerGone) {
    auto now = Clock::now();
    const bool sending = count == 0 || sent < count;
    settle(now, sending && now >= next ? sent + 1 - long(kWindow) : 0);
    if (!sending && oldest == sent) break;
    if (sending && now >= next) {
      // A game-like datagram: a sequence number and some state, padded to 120 bytes.
      char msg[120];
      std::memset(msg, '.', sizeof msg);
      int w = std::snprintf(msg, sizeof msg, "seq=%ld ", sent);
      msg[w] = '.';
      window[size_t(sent) % kWindow] = Sent{sent, Clock::now(), false};
      (void)::send(s, msg, sizeof msg, 0);
      sent++;
      next += interval;
      continue;
    }
    auto wake = oldest < sent ? window[size_t(oldest) % kWindow].at + lostAfter : next;
    if (sending) wake = std::min(wake, next);
    int ms = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, ms < 0 ? 0 : ms) <= 0) continue;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    auto at = Clock::now();
    if (n <= 0) continue;
    long i = seqOf(buf, size_t(n));
    if (i < oldest || i >= sent) continue;  // settled already, or never sent
    Sent& d = window[size_t(i) % kWindow];
    if (d.seq != i || d.answered) continue;  // a duplicate
    if (at - d.at >= lostAfter) continue;    // too late: settled as lost on the next turn
    d.answered = true;
    answered++;
    std::string from(buf, size_t(n));
    from = from.substr(0, from.find(' '));
    double rtt = std::chrono::duration<double, std::milli>(at - d.at).count();
    std::printf("%s seq=%ld rtt_ms=%.3f\n", from.c_str(), i, rtt);
    if (std::fflush(stdout) != 0) readerGone = true;  // the reader has seen enough
  }
  if (!readerGone) std::printf("sent=%ld answered=%ld lost=%ld\n", sent, answered, lost);
  return readerGone || answered > 0 ? 0 : 1;
}

int tcp(const char* ip, const char* port) {
  Addr a = addrOf(ip, port);
  int s = ::socket(a.family(), SOCK_STREAM, 0);
  if (::connect(s, a.sa(), a.len) != 0) die("connect");
  const char msg[] = "hello\n";
  if (::write(s, msg, sizeof msg - 1) < 0) die("write");
  char buf[2048];
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) {
    std::fprintf(stderr, "no answer\n");
    return 1;
  }
  ssize_t n = ::read(s, buf, sizeof buf);
  if (n <= 0) return 1;
  std::string text(buf, size_t(n));
  std::printf("%s\n", text.substr(0, text.find(' ')).c_str());
  return 0;
}

void pump(int a, int b) {
  char buf[65536];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0 || ::write(p[1 - i].fd, buf, size_t(n)) != n) done = true;
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

int fwd(const char* port, const char* ns, const char* toPort) {
  int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = ::open((std::string("/var/run/netns/") + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (here < 0 || there < 0) die("open namespace");
  Addr l = addrOf("127.0.0.1", port);
  Addr to = addrOf("127.0.0.1", toPort);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ls, l.sa(), l.len) != 0) die("bind");
  if (::listen(ls, 64) != 0) die("listen");
  std::printf("forwarding 127.0.0.1:%s to %s 127.0.0.1:%s\n", port, ns, toPort);
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    // A socket belongs to the namespace it was made in.
    if (setns(there, CLONE_NEWNET) != 0) die("setns");
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (setns(here, CLONE_NEWNET) != 0) die("setns back");
    if (s < 0 || ::connect(s, to.sa(), to.len) != 0) {
      ::close(c);
      if (s >= 0) ::close(s);
      continue;
    }
    std::thread(pump, c, s).detach();
  }
}

int http(const char* method, const char* port, const char* path, const char* token, const char* body) {
  Addr a = addrOf("127.0.0.1", port);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || ::connect(s, a.sa(), a.len) != 0) return 1;
  std::string b = body ? body : "";
  std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(b.size()) + "\r\n";
  if (token && *token) req += std::string("X-OL: ") + token + "\r\n";
  req += "\r\n" + b;
  if (::write(s, req.data(), req.size()) != ssize_t(req.size())) return 1;
  std::string resp;
  char buf[65536];
  pollfd p{s, POLLIN, 0};
  while (::poll(&p, 1, 60000) > 0) {
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, size_t(n));
  }
  size_t head = resp.find("\r\n\r\n");
  if (resp.size() < 12 || head == std::string::npos) return 1;
  int status = std::atoi(resp.c_str() + 9);
  std::string rest = resp.substr(head + 4);
  if (resp.substr(0, head).find("chunked") != std::string::npos) {
    std::string out;  // chunk sizes in hex, each chunk followed by CRLF
    for (size_t at = 0;;) {
      size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(rest.c_str() + at, nullptr, 16);
      if (n == 0) break;
      out += rest.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    rest = out;
  }
  std::fwrite(rest.data(), 1, rest.size(), stdout);
  return status >= 200 && status < 400 ? 0 : 1;
}

// Steps over a (possibly compressed) name; false when it runs out of the message.
bool skipName(const uint8_t* m, size_t n, size_t& at) {
  while (at < n) {
    uint8_t b = m[at];
    if (b == 0) return ++at, true;
    if (b >= 192) return at += 2, at <= n;
    at += size_t(b) + 1;
  }
  return false;
}

int dns(const char* server, const char* name) {
  Addr to = addrOf(server, "53");
  std::vector<uint8_t> q = {0x4f, 0x4c, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view rest = name; !rest.empty();) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
  int s = ::socket(to.family(), SOCK_DGRAM, 0);
  if (s < 0) return 1;
  uint8_t m[4096];
  for (int attempt = 0; attempt < 3; attempt++) {
    if (::sendto(s, q.data(), q.size(), 0, to.sa(), to.len) < 0) return 1;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) continue;
    ssize_t got = ::recv(s, m, sizeof m, 0);
    if (got < 12 || m[0] != 0x4f || m[1] != 0x4c) continue;
    size_t n = size_t(got), at = 12;
    if (!skipName(m, n, at) || (at += 4) > n) return 1;
    int found = 0;
    for (int i = 0, count = m[6] << 8 | m[7]; i < count; i++) {
      if (!skipName(m, n, at) || at + 10 > n) break;
      size_t len = size_t(m[at + 8] << 8 | m[at + 9]);
      const uint8_t* data = m + at + 10;
      if (at + 10 + len > n) break;
      if (m[at] == 0 && m[at + 1] == 1 && len == 4) {
        std::printf("a=%d.%d.%d.%d\n", data[0], data[1], data[2], data[3]);
        found++;
      }
      at += 10 + len;
    }
    return found > 0 ? 0 : 1;
  }
  std::fprintf(stderr, "no answer from %s\n", server);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "udp" && argc >= 4)
    return udp(argv[2], argv[3], argc > 4 ? std::atol(argv[4]) : 5, argc > 5 ? std::atol(argv[5]) : 200);
  if (mode == "tcp" && argc == 4) return tcp(argv[2], argv[3]);
  if (mode == "dns" && argc == 4) return dns(argv[2], argv[3]);
  if (mode == "fwd" && argc == 5) return fwd(argv[2], argv[3], argv[4]);
  if (mode == "http" && argc >= 5 && argc <= 7)
    return http(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : nullptr, argc > 6 ? argv[6] : nullptr);
  std::fprintf(stderr,
               "usage: e2e-game serve IP PORT | udp HOST PORT [N] [MS] | tcp HOST PORT | dns SERVER NAME | fwd PORT NETNS TOPORT | "
               "http METHOD PORT PATH [TOKEN [BODY]]\n");
  return 2;
}
