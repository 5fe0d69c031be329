#include "app/ui_token.h"

#include <array>
#include <cstdio>

#include "app/settings_file.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "layout/fs_path.h"
#include "sys/new_file.h"
#include "wg/crypto.h"

namespace orvik::app {

namespace {

constexpr size_t kMaxTokenFile = 4096;  // no token is that long

// The file is made anew: whatever stood at the name (a link planted by another process of the
// user, where a starter writes into its own folder) is removed, never followed.
Result<> writeFresh(const std::string& path, const std::string& token, sys::NewFileAccess access) {
  std::error_code ec;
  std::filesystem::remove(layout::fsPath(path), ec);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size());
  if (Result<> w = sys::writeNewFile(path, bytes, access); !w) return fail(format("write %s: failed", path));
  return {};
}

}  // namespace

std::string newToken() {
  std::array<uint8_t, 16> raw{};
  wg::randomBytes(raw);
  std::string t = toHex(raw);
  wipe(raw);
  return t;
}

Result<> writeTokenFile(const std::string& path, const std::string& token) {
  return writeFresh(path, token, sys::NewFileAccess::Private);
}

Result<> writeServedToken(const std::string& path, const std::string& token) {
  return writeFresh(path, token, sys::NewFileAccess::GroupReads);
}

Result<std::string> readTokenFile(const std::string& path) {
  std::optional<std::string> t = readOwnFile(path);
  if (!t) return fail(format("read %s: missing, unreadable or a link", path));
  if (t->size() > kMaxTokenFile) t->resize(kMaxTokenFile);
  return *t;
}

bool isToken(std::string_view t) {
  return t.size() == kTokenLength && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::string> readHandedToken(const sys::HeldDir& dir) {
  Result<std::string> t = dir.readFile("ui.token", kMaxTokenFile);
  if (!t) return fail(t.error());
  if (!isToken(*t)) return fail(format("read %s: not a token", dir.path()));
  return *t;
}

}  // namespace orvik::app
