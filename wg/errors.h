// Error values of the tunnel package that callers recognise by identity (Error::is).
#pragma once

#include "base/error.h"

namespace orvik::wg::errs {

extern const Error BadHandshakeResponse;  // "bad handshake response"
extern const Error BadHandshakeInitiation;  // "bad handshake initiation"
extern const Error HandshakeTimedOut;     // "handshake timed out"
extern const Error RelayLost;             // "relay stopped answering"
extern const Error BadKey;                // "bad key"
extern const Error IncompleteConfig;      // "incomplete WireGuard config"
extern const Error InvalidPublicKey;      // an X25519 peer value that is not 32 bytes
extern const Error ZeroSharedSecret;      // X25519 with a low-order peer value
extern const Error AuthFailed;            // AEAD tag did not verify
extern const Error BadCookieReply;        // "bad cookie reply"

}  // namespace orvik::wg::errs
