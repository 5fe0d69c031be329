// probe and tunnel-echo: a server measured by a handshake, and one datagram through a tunnel.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/secret.h"
#include "base/utf.h"
#include "sys/udp.h"
#include "tools/orvik-diag/command.h"
#include "wg/config.h"
#include "wg/probe.h"
#include "wg/tunnel.h"

namespace orvik::diag {
namespace {

using namespace std::chrono_literals;

constexpr auto kEchoWait = 10s;
constexpr uint16_t kEchoSourcePort = 40404;

Result<wg::Config> loadConfig(const std::string& path) {
#ifdef _WIN32
  std::ifstream f(std::filesystem::path(toWide(path)), std::ios::binary);
#else
  std::ifstream f(std::filesystem::path(path), std::ios::binary);
#endif
  if (!f.is_open()) return fail("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  auto cfg = wg::ParseConfig(text);
  wipe(text.data(), text.size());
  return cfg;
}

// An IPv4/UDP packet with both checksums.
std::vector<uint8_t> udpPacket(const std::array<uint8_t, 4>& src, uint16_t sport, const sys::UdpAddr& dst,
                               std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size(), ulen = 8 + payload.size();
  p[0] = 0x45;
  storeBE16(&p[2], uint16_t(total));
  p[8] = 64, p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.ip.begin(), dst.ip.end(), p.begin() + 16);
  storeBE16(&p[20], sport);
  storeBE16(&p[22], dst.port);
  storeBE16(&p[24], uint16_t(ulen));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  fillChecksums4(p);
  return p;
}

// The payload of a UDP packet from `from` to our source port, if this is one.
std::optional<std::string> replyPayload(std::span<const uint8_t> p, const sys::UdpAddr& from) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
  size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (p.size() < ihl + 8 || !std::equal(from.ip.begin(), from.ip.end(), p.begin() + 12)) return std::nullopt;
  uint16_t sport = loadBE16(&p[ihl]), dport = loadBE16(&p[ihl + 2]);
  size_t ulen = loadBE16(&p[ihl + 4]);
  if (sport != from.port || dport != kEchoSourcePort || ulen < 8 || ihl + ulen > p.size()) return std::nullopt;
  return std::string(p.begin() + ihl + 8, p.begin() + ihl + ulen);
}

// orvik-diag probe FILE [--timeout-ms N]
int runProbe(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  std::optional<std::string> file;
  long timeoutMs = 4000;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--timeout-ms") {
      if (i + 1 >= args.size()) {
        err << "probe: --timeout-ms needs a value\n";
        return 2;
      }
      const std::string& v = args[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), timeoutMs);
      if (ec != std::errc() || end != v.data() + v.size() || timeoutMs <= 0) {
        err << "probe: --timeout-ms takes a positive number of milliseconds\n";
        return 2;
      }
    } else if (!file) {
      file = args[i];
    } else {
      err << "usage: orvik-diag probe FILE [--timeout-ms N]\n";
      return 2;
    }
  }
  if (!file) {
    err << "usage: orvik-diag probe FILE [--timeout-ms N]\n";
    return 2;
  }
  auto cfg = loadConfig(*file);
  if (!cfg) {
    err << cfg.error().text() << "\n";
    return 1;
  }
  auto rtt = wg::Probe(std::chrono::milliseconds(timeoutMs), *cfg);
  if (!rtt) {
    err << rtt.error().text() << "\n";
    return 1;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", std::chrono::duration<double, std::milli>(*rtt).count());
  out << "rtt_ms=" << buf << "\n";
  return 0;
}

// orvik-diag tunnel-echo FILE HOST:PORT TEXT
int runTunnelEcho(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  if (args.size() != 3) {
    err << "usage: orvik-diag tunnel-echo FILE HOST:PORT TEXT\n";
    return 2;
  }
  auto cfg = loadConfig(args[0]);
  if (!cfg) {
    err << cfg.error().text() << "\n";
    return 1;
  }
  auto target = sys::resolveUdp4(args[1]);
  if (!target) {
    err << target.error().text() << "\n";
    return 1;
  }
  std::mutex mu;  // guards reply, lastError
  std::condition_variable cv;
  std::optional<std::string> reply;
  std::optional<std::string> lastError;
  auto tun = wg::Tunnel::New(
      [&](std::span<uint8_t> p) {
        auto payload = replyPayload(p, *target);
        if (!payload) return;
        std::lock_guard lk(mu);
        if (!reply) reply = std::move(*payload);
        cv.notify_all();
      },
      [&](const Error& e) {
        std::lock_guard lk(mu);
        lastError = e.text();
      },
      *cfg);
  if (!tun) {
    err << tun.error().text() << "\n";
    return 1;
  }
  (*tun)->Start();
  (*tun)->Send(udpPacket(*cfg->Address, kEchoSourcePort, *target, args[2]));
  std::unique_lock lk(mu);
  bool got = cv.wait_for(lk, kEchoWait, [&] { return reply.has_value(); });
  lk.unlock();
  bool up = (*tun)->Up();
  (*tun)->Close();
  if (got) {
    out << *reply << "\n";
    return 0;
  }
  if (!up)
    err << "no handshake with " << (*tun)->RemoteAddr().str() << " within 10 s"
        << (lastError ? ": " + *lastError : std::string()) << "\n";
  else
    err << "tunnel up, but no reply from " << target->str() << " within 10 s\n";
  return 1;
}

const CommandRegistration probeCmd({"probe", "probe FILE [--timeout-ms N]", runProbe});
const CommandRegistration tunnelEchoCmd({"tunnel-echo", "tunnel-echo FILE HOST:PORT TEXT", runTunnelEcho});

}  // namespace
}  // namespace orvik::diag
