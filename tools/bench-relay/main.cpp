// bench-relay: a WireGuard relay server for the benchmark world (Linux, root): the server's part
// that wireguard-go plays for the relays of e2e/world.sh, for one peer, with batched socket I/O,
// so that the relay is not what limits bulk traffic through it.
//
//   bench-relay --tun NAME --private-key FILE --peer PUBLIC_KEY --allowed-ip A.B.C.D/N
//               [--allowed-ip ...] [--preshared-key FILE] [--listen-port 51820]
//               [--socket-buffer BYTES]
//
// Makes the TUN device NAME (the caller gives it its address, MTU and "up"), listens on UDP
// 0.0.0.0:PORT and serves until SIGTERM or SIGINT; then it logs its counters and ends.
// Keys are base64 as `wg genkey` writes them; a key file holds one key on its first line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/log.h"
#include "tools/bench-relay/relay.h"
#include "wg/config.h"
#include "wg/gcrypt_init.h"

namespace {

using namespace orvik;

constexpr const char* kUsage =
    "usage: bench-relay --tun NAME --private-key FILE --peer PUBLIC_KEY --allowed-ip A.B.C.D/N "
    "[--allowed-ip ...] [--preshared-key FILE] [--listen-port PORT] [--socket-buffer BYTES]\n";

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr, "bench-relay: %.*s\n%s", int(why.size()), why.data(), kUsage);
  std::exit(2);
}

Result<wg::Key> keyFile(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return fail(errorf("cannot read the key file %s", path));
  auto k = wg::decodeKey(line);
  if (!k) return fail(errorf("the key file %s holds no key", path));
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  benchrelay::RelayConfig cfg;
  bool havePeer = false, haveKey = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) usage(format("%s wants a value", a));
    std::string v = argv[++i];
    if (a == "--tun") {
      cfg.tunName = v;
    } else if (a == "--private-key" || a == "--preshared-key") {
      auto k = keyFile(v);
      if (!k) usage(k.error().text());
      (a == "--private-key" ? cfg.privateKey : cfg.psk) = *k;
      haveKey = haveKey || a == "--private-key";
    } else if (a == "--peer") {
      auto k = wg::decodeKey(v);
      if (!k) usage("--peer is not a base64 public key");
      std::copy(k->bytes().begin(), k->bytes().end(), cfg.peerPublic.begin());
      havePeer = true;
    } else if (a == "--allowed-ip") {
      auto p = benchrelay::parsePrefix4(v);
      if (!p) usage(p.error().text());
      cfg.allowed.push_back(*p);
    } else if (a == "--listen-port" || a == "--socket-buffer") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (*end || n <= 0 || (a == "--listen-port" && n > 65535) || n > (1L << 30)) usage(format("bad %s", a));
      if (a == "--listen-port") cfg.listenPort = uint16_t(n);
      else cfg.socketBuffer = int(n);
    } else {
      usage(format("unknown option %s", a));
    }
  }
  if (cfg.tunName.empty() || !haveKey || !havePeer || cfg.allowed.empty())
    usage("--tun, --private-key, --peer and --allowed-ip are needed");
  wg::initGcrypt();

  // The stop signals wait for sigwait here; the tasks inherit the mask and never see them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto relay = benchrelay::Relay::open(cfg);
  if (!relay) {
    std::fprintf(stderr, "bench-relay: %s\n", relay.error().what());
    return 1;
  }
  (*relay)->start();
  log::logf("bench-relay: serving on UDP port %d, device %s, socket buffers %d / %d bytes", cfg.listenPort,
            cfg.tunName, (*relay)->receiveBuffer(), (*relay)->sendBuffer());
  int sig = 0;
  sigwait(&stop, &sig);
  log::logf("bench-relay: %s", (*relay)->summary());
  relay->reset();
  return 0;
}
