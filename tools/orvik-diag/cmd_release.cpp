// keygen and sign-update: the release key and the signature of a release (see
// app/release/release_signature.h for what is signed).
#include <filesystem>
#include <fstream>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "app/release/release_signature.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/utf.h"
#include "tools/orvik-diag/command.h"

namespace orvik::diag {
namespace {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& p) {
#ifdef _WIN32
  return fs::path(toWide(p));
#else
  return fs::path(p);
#endif
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream f(pathOf(path), std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return !f.bad();
}

// orvik-diag keygen PRIVATE-KEY-FILE: a new release key. The private key goes into a new file that
// only its owner may read; the public key (the build's ORVIK_UPDATE_KEY) is the one line printed.
int runKeygen(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0].starts_with("-")) {
    err << "usage: orvik-diag keygen PRIVATE-KEY-FILE\n";
    return 2;
  }
  const fs::path file = pathOf(args[0]);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    err << "keygen: " << args[0] << " exists; a release key is never overwritten\n";
    return 1;
  }
  auto seed = wg::ed25519Generate();
  auto pub = seed ? wg::ed25519PublicKey(*seed) : Result<wg::Ed25519Public>(fail(seed.error()));
  if (!pub) {
    err << "keygen: " << pub.error().text() << "\n";
    return 1;
  }
  {
    std::ofstream f(file, std::ios::binary);
    if (!f) {
      err << "keygen: cannot create " << args[0] << "\n";
      return 1;
    }
    // Private before the secret is written.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
    std::string text = base64Encode(seed->bytes()) + "\n";
    f << text;
    wipe(text.data(), text.size());
    f.close();
    if (!f) {
      err << "keygen: writing " << args[0] << " failed\n";
      return 1;
    }
  }
  out << base64Encode(*pub) << "\n";
  return 0;
}

// orvik-diag sign-update --key PRIVATE-KEY-FILE --version V [--name NAME] FILE: the version
// route's release members for FILE, signed. NAME is the download address's file name (default:
// FILE's own name).
int runSignUpdate(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  std::string keyFile, version, name, file;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--key" || a == "--version" || a == "--name") {
      if (i + 1 >= args.size()) {
        err << "sign-update: " << a << " needs a value\n";
        return 2;
      }
      (a == "--key" ? keyFile : a == "--version" ? version : name) = args[++i];
    } else if (a.starts_with("-") || !file.empty()) {
      err << "sign-update: unknown argument \"" << a << "\"\n";
      return 2;
    } else {
      file = a;
    }
  }
  if (keyFile.empty() || version.empty() || file.empty()) {
    err << "usage: orvik-diag sign-update --key PRIVATE-KEY-FILE --version V [--name NAME] FILE\n";
    return 2;
  }
  if (name.empty()) name = app::releaseFileName(pathOf(file).filename().generic_string());
  std::string keyText, bytes;
  if (!readFile(keyFile, &keyText)) {
    err << "sign-update: cannot read " << keyFile << "\n";
    return 1;
  }
  auto seed = app::parseReleasePrivateKey(keyText);
  wipe(keyText.data(), keyText.size());
  if (!seed) {
    err << "sign-update: " << seed.error().text() << "\n";
    return 1;
  }
  if (!readFile(file, &bytes)) {
    err << "sign-update: cannot read " << file << "\n";
    return 1;
  }
  std::string digest = app::sha256Hex(bytes);
  auto sig = app::signRelease(*seed, version, digest, name);
  if (!sig) {
    err << "sign-update: " << sig.error().text() << "\n";
    return 1;
  }
  nlohmann::json j{{"latest_app_version", version}, {"app_sha256", digest}, {"app_signature", *sig}};
  out << j.dump() << "\n";
  err << "sign-update: signed for a download address ending in /" << name << "\n";
  return 0;
}

const CommandRegistration keygenCmd({"keygen", "keygen PRIVATE-KEY-FILE", runKeygen});
const CommandRegistration signUpdateCmd(
    {"sign-update", "sign-update --key PRIVATE-KEY-FILE --version V [--name NAME] FILE", runSignUpdate});

}  // namespace
}  // namespace orvik::diag
