#include "app/release/release_signature.h"

#include <gcrypt.h>

#include <algorithm>

#include "base/hex.h"
#include "base/secret.h"
#include "base/text.h"
#include "wg/gcrypt_init.h"

namespace orvik::app {

const Error ErrNotSignedByReleaseKey("not signed by the release key");
const Error ErrNoSignature("not signed by the release key (no signature)");
const Error ErrMalformedSignature("not signed by the release key (malformed signature)");
const Error ErrUnsignableRelease("not signed by the release key (a field no signature can cover)");

namespace {

constexpr std::string_view kTag = "orviklane-update-v1";

bool plainField(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string releaseFileName(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
    u.remove_prefix(scheme + 3);
    auto path = u.find('/');
    u = path == std::string_view::npos ? std::string_view() : u.substr(path);
  }
  auto slash = u.rfind('/');
  return std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
}

Result<std::string> releaseMessage(std::string_view version, std::string_view sha256, std::string_view fileName) {
  if (!plainField(version) || !plainField(fileName) || fileName.find('/') != std::string_view::npos)
    return fail(ErrUnsignableRelease);
  if (sha256.size() != 64 || !fromHex(sha256)) return fail(ErrUnsignableRelease);
  std::string msg(kTag);
  msg += "\nversion:";
  msg += version;
  msg += "\nsha256:";
  msg += toLower(sha256);
  msg += "\nfile:";
  msg += fileName;
  msg += "\n";
  return msg;
}

Result<std::string> signRelease(const wg::Key& seed, std::string_view version, std::string_view sha256,
                                std::string_view fileName) {
  auto msg = releaseMessage(version, sha256, fileName);
  if (!msg) return fail(msg.error());
  auto sig = wg::ed25519Sign(seed, bytesOf(*msg));
  if (!sig) return fail(sig.error());
  return base64Encode(*sig);
}

Result<> verifyRelease(const wg::Ed25519Public& key, std::string_view version, std::string_view sha256,
                       std::string_view fileName, std::string_view signature) {
  if (signature.empty()) return fail(ErrNoSignature);
  auto raw = base64Decode(signature);
  if (!raw || raw->size() != 64) return fail(ErrMalformedSignature);
  auto msg = releaseMessage(version, sha256, fileName);
  if (!msg) return fail(msg.error());
  wg::Ed25519Signature sig;
  std::copy(raw->begin(), raw->end(), sig.begin());
  if (!wg::ed25519Verify(key, bytesOf(*msg), sig)) return fail(ErrNotSignedByReleaseKey);
  return {};
}

Result<wg::Ed25519Public> parseReleasePublicKey(std::string_view text) {
  auto raw = base64Decode(trimSpace(text));
  if (!raw || raw->size() != 32) return fail("release key: not base64 of 32 bytes");
  wg::Ed25519Public k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

Result<wg::Key> parseReleasePrivateKey(std::string_view text) {
  auto raw = base64Decode(trimSpace(text));
  if (!raw || raw->size() != 32) {
    if (raw) wipe(*raw);
    return fail("release private key: not base64 of 32 bytes");
  }
  wg::Key k(std::span<const uint8_t, 32>(raw->data(), 32));
  wipe(*raw);
  return k;
}

std::string sha256Hex(std::span<const uint8_t> bytes) {
  wg::initGcrypt();
  uint8_t d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, bytes.data(), bytes.size());
  return toHex(std::span<const uint8_t>(d, sizeof d));
}

std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytesOf(bytes)); }

}  // namespace orvik::app
