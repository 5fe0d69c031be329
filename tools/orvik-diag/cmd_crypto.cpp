// blake2s and parse-config: the tunnel's hash and configuration as the client sees them.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "base/hex.h"
#include "base/secret.h"
#include "base/utf.h"
#include "tools/orvik-diag/command.h"
#include "wg/blake2s.h"
#include "wg/config.h"
#include "wg/crypto.h"

namespace orvik::diag {
namespace {

bool parseSize(const std::string& s, size_t* out) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// orvik-diag blake2s [--key HEX] [--size N]: BLAKE2s of standard input, lower-case hex.
int runBlake2s(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<uint8_t> key;
  size_t size = 32;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if ((a == "--key" || a == "--size") && i + 1 >= args.size()) {
      err << "blake2s: " << a << " needs a value\n";
      return 2;
    }
    if (a == "--key") {
      auto k = fromHex(args[++i]);
      if (!k || k->size() > 32) {
        err << "blake2s: --key takes 0 to 32 bytes as hexadecimal\n";
        return 2;
      }
      key = std::move(*k);
    } else if (a == "--size") {
      if (!parseSize(args[++i], &size) || size < 1 || size > 32) {
        err << "blake2s: --size takes a digest length of 1 to 32 bytes\n";
        return 2;
      }
    } else {
      err << "blake2s: unknown argument \"" << a << "\"\n";
      return 2;
    }
  }
  wg::blake2s h(size, key);
  wipe(key);
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n > 0) h.Write({reinterpret_cast<const uint8_t*>(buf), size_t(n)});
  }
  if (in.bad()) {
    err << "blake2s: reading standard input failed\n";
    return 1;
  }
  out << toHex(h.Sum()) << "\n";
  return 0;
}

std::string readWhole(const std::string& path, bool* ok) {
#ifdef _WIN32
  std::ifstream f(std::filesystem::path(toWide(path)), std::ios::binary);
#else
  std::ifstream f(std::filesystem::path(path), std::ios::binary);
#endif
  std::ostringstream s;
  s << f.rdbuf();
  *ok = bool(f) || f.eof();
  if (!f.is_open()) *ok = false;
  return s.str();
}

// orvik-diag parse-config FILE: the parsed fields as name=value lines. The private key and the
// preshared key are secrets: only the public key of the one and the presence of the other show.
int runParseConfig(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: orvik-diag parse-config FILE\n";
    return 2;
  }
  bool ok = false;
  std::string text = readWhole(args[0], &ok);
  if (!ok) {
    err << "parse-config: cannot read " << args[0] << "\n";
    return 1;
  }
  auto cfg = wg::ParseConfig(text);
  wipe(text.data(), text.size());
  if (!cfg) {
    err << cfg.error().text() << "\n";
    return 1;
  }
  auto pub = wg::publicKey(cfg->PrivateKey);
  if (!pub) {
    err << pub.error().text() << "\n";
    return 1;
  }
  const auto& a = *cfg->Address;
  out << "LocalPublic=" << base64Encode(*pub) << "\n"
      << "PeerPublic=" << base64Encode(cfg->PeerPublic) << "\n"
      << "PSK=" << (cfg->PSK.isZero() ? "none" : "set") << "\n"
      << "Address=" << int(a[0]) << "." << int(a[1]) << "." << int(a[2]) << "." << int(a[3]) << "\n"
      << "DNS=" << cfg->DNS << "\n"
      << "MTU=" << cfg->MTU << "\n"
      << "Endpoint=" << cfg->Endpoint << "\n"
      << "Keepalive=" << cfg->Keepalive.count() << "s\n";
  return 0;
}

const CommandRegistration blake2sCmd({"blake2s", "blake2s [--key HEX] [--size N]", runBlake2s});
const CommandRegistration parseConfigCmd({"parse-config", "parse-config FILE", runParseConfig});

}  // namespace
}  // namespace orvik::diag
