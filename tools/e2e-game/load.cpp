// e2e-load: the end-to-end benchmark's load (bench/e2e_bench.sh).
//
//   e2e-load udp HOST PORT N MS    N datagrams of 120 bytes, one every MS ms whatever the answers
//                                  do (a game's steady rate), to e2e-game's echo; prints
//                                  "from=ADDR:PORT seq=I rtt_ms=X" per answer, matched to its
//                                  datagram by sequence number, waiting 1 s after the last
//   e2e-load sink IP PORT          reads each connection to its end, then answers "bytes=N secs=S"
//   e2e-load send HOST PORT SECS   writes for SECS seconds, then prints
//                                  "bytes=N secs=S mbit_s=X" as the sink counted it
//
// Copied under a game's file name (game.exe), its traffic is steered like the game's.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

addrinfo* resolve(const char* host, const char* port, bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0 || !res) {
    std::fprintf(stderr, "cannot resolve %s\n", host);
    std::exit(2);
  }
  return res;
}

void drain(int c) {
  std::vector<char> buf(1 << 18);
  long long total = 0;
  Clock::time_point first{};
  for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (total == 0) first = Clock::now();
    total += n;
  }
  double secs = total ? std::chrono::duration<double>(Clock::now() - first).count() : 0;
  char out[96];
  int w = std::snprintf(out, sizeof out, "bytes=%lld secs=%.6f\n", total, secs);
  (void)::write(c, out, size_t(w));
  ::close(c);
}

int udp(const char* host, const char* port, long count, long intervalMs) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* a = nullptr;
  if (getaddrinfo(host, port, &hints, &a) != 0 || !a) {
    std::fprintf(stderr, "cannot resolve %s\n", host);
    return 2;
  }
  int s = ::socket(a->ai_family, SOCK_DGRAM, 0);
  if (s < 0) die("socket");
  if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) die("connect");
  freeaddrinfo(a);
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
  std::vector<bool> answered(static_cast<size_t>(count));
  const auto interval = std::chrono::milliseconds(intervalMs);
  auto next = Clock::now();
  long sent = 0, got = 0;
  Clock::time_point last{};
  char buf[2048];
  for (;;) {
    auto now = Clock::now();
    if (sent < count && now >= next) {
      char msg[120];
      std::memset(msg, '.', sizeof msg);
      int w = std::snprintf(msg, sizeof msg, "seq=%ld ", sent);
      msg[w] = '.';
      sentAt[size_t(sent)] = Clock::now();
      (void)::send(s, msg, sizeof msg, 0);
      sent++;
      next += interval;
      if (sent == count) last = Clock::now();
      continue;
    }
    if (sent == count && (got == count || now - last > std::chrono::seconds(1))) break;
    auto until = sent < count ? next : last + std::chrono::seconds(1);
    int ms = int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, ms < 0 ? 0 : ms) <= 0) continue;
    ssize_t n = ::recv(s, buf, sizeof buf - 1, 0);
    auto at = Clock::now();
    if (n <= 0) continue;
    buf[n] = 0;
    // The echo's answer: "from=ADDR:PORT " and the datagram, which starts "seq=I ".
    const char* sp = std::strchr(buf, ' ');
    const char* q = std::strstr(buf, " seq=");
    if (!sp || !q) continue;
    long i = std::strtol(q + 5, nullptr, 10);
    if (i < 0 || i >= sent || answered[size_t(i)]) continue;
    answered[size_t(i)] = true;
    got++;
    double rtt = std::chrono::duration<double, std::milli>(at - sentAt[size_t(i)]).count();
    std::printf("%.*s seq=%ld rtt_ms=%.3f\n", int(sp - buf), buf, i, rtt);
  }
  std::fflush(stdout);
  return got > 0 ? 0 : 1;
}

int sink(const char* ip, const char* port) {
  addrinfo* a = resolve(ip, port, true);
  int t = ::socket(a->ai_family, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(t, a->ai_addr, a->ai_addrlen) != 0) die("bind");
  if (::listen(t, 16) != 0) die("listen");
  freeaddrinfo(a);
  for (;;) {
    int c = ::accept(t, nullptr, nullptr);
    if (c >= 0) std::thread(drain, c).detach();
  }
}

int send(const char* host, const char* port, double secs) {
  addrinfo* a = resolve(host, port, false);
  int s = ::socket(a->ai_family, SOCK_STREAM, 0);
  if (s < 0) die("socket");
  if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) die("connect");
  freeaddrinfo(a);
  std::vector<char> buf(1 << 17, 'x');
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(secs);
  long long sent = 0;
  while (Clock::now() < end) {
    ssize_t n = ::write(s, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    sent += n;
  }
  ::shutdown(s, SHUT_WR);
  char reply[128] = {};
  size_t got = 0;
  for (ssize_t n; got < sizeof reply - 1 && (n = ::read(s, reply + got, sizeof reply - 1 - got)) > 0;) got += size_t(n);
  // Until the sink has seen the last byte: what was sent but still queued counts too.
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  long long bytes = 0;
  double sinkSecs = 0;
  if (std::sscanf(reply, "bytes=%lld secs=%lf", &bytes, &sinkSecs) != 2) {
    std::fprintf(stderr, "no answer from the sink (sent %lld bytes)\n", sent);
    return 1;
  }
  std::printf("bytes=%lld secs=%.3f mbit_s=%.1f\n", bytes, wall, double(bytes) * 8 / wall / 1e6);
  return bytes == sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "udp") == 0) return udp(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "sink") == 0) return sink(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "send") == 0) return send(argv[2], argv[3], std::atof(argv[4]));
  std::fprintf(stderr, "usage: e2e-load udp HOST PORT N MS | sink IP PORT | send HOST PORT SECS\n");
  return 2;
}
