#include "wg/errors.h"

namespace orvik::wg::errs {

const Error BadHandshakeResponse("bad handshake response");
const Error HandshakeTimedOut("handshake timed out");
const Error RelayLost("relay stopped answering");
const Error BadKey("bad key");
const Error IncompleteConfig("incomplete WireGuard config");
const Error InvalidPublicKey("x25519: invalid public key");
const Error ZeroSharedSecret("x25519: low-order public value, all-zero shared secret");
const Error AuthFailed("chacha20poly1305: message authentication failed");
const Error BadCookieReply("bad cookie reply");
const Error BadHandshakeInitiation("bad handshake initiation");

}  // namespace orvik::wg::errs
