// The signature of a release: the publisher's Ed25519 key signs the version, the file's SHA-256
// and the file name, so that whoever serves the version route (a panel address is user-writable)
// cannot make the client install a file the publisher did not release.
//
// The signed message is UTF-8 text of four lines, each ended by "\n", nothing else:
//
//   orviklane-update-v1
//   version:<the version exactly as offered>
//   sha256:<the file's digest, 64 lower-case hexadecimal digits>
//   file:<the download address's last path segment, before any "?" or "#", as written>
//
// No field may be empty or hold a control character; the file name holds no "/". The signature
// is Ed25519 (RFC 8032, pure) over those bytes, carried as standard base64 of its 64 bytes
// ("app_signature" beside "app_sha256"). Keys are standard base64 of 32 bytes: the public key,
// and the private key's seed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/ed25519.h"

namespace orvik::app {

// Why a release is refused; every text says that the release key did not sign it.
extern const Error ErrNotSignedByReleaseKey;  // a signature that does not verify
extern const Error ErrNoSignature;            // none offered
extern const Error ErrMalformedSignature;     // not base64 of 64 bytes
extern const Error ErrUnsignableRelease;      // a field the message cannot carry

// The download address's file name: its last path segment, query and fragment cut off.
std::string releaseFileName(std::string_view url);

// The exact bytes that are signed.
Result<std::string> releaseMessage(std::string_view version, std::string_view sha256, std::string_view fileName);

// The base64 signature of a release.
Result<std::string> signRelease(const wg::Key& seed, std::string_view version, std::string_view sha256,
                                std::string_view fileName);
// Succeeds only when `signature` is the release key's signature of these three.
Result<> verifyRelease(const wg::Ed25519Public& key, std::string_view version, std::string_view sha256,
                       std::string_view fileName, std::string_view signature);

// Keys as text (surrounding blanks ignored).
Result<wg::Ed25519Public> parseReleasePublicKey(std::string_view text);
Result<wg::Key> parseReleasePrivateKey(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

}  // namespace orvik::app
