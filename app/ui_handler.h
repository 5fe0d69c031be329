// The local UI: the page and its token-guarded HTTP API on 127.0.0.1.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "sys/http_server.h"

namespace orvik::app {

class Core;

// What the routes do outside the Core; tests replace them.
struct UiHooks {
  // Ends the process (the quit route, after its reply and the disconnect).
  std::function<void(int code)> exit;
};

// User messages of the UI routes.
extern const char* const kErrIncompleteReply;
extern const char* const kErrProbeWhileConnected;
extern const char* const kErrBadAddress;

// The Content-Security-Policy of the page: script only from its own origin (the modules of
// GET /ui/*.mjs), its inline icon, and the web-font service's stylesheet and font origins.
std::string pageCSP();

// Registers the page route and the twenty-one API routes on `server`. Every route checks the token
// (the page's "t" query value, the API's "X-OL" header) and the Host header (this machine's
// loopback name with the server's own port), so that no other site can drive the API.
void uiHandler(sys::HttpServer& server, Core& core, std::string token, UiHooks hooks = {});

// The UI server's limits: any local program may connect, so a request is served in full (its
// body read, its connection kept) only when it carries the token (the API's "X-OL", the page's
// "t"); deadlines of a few seconds for headers and body; slots kept for connections that carried
// the token; a share of the rest per remote address.
sys::HttpServerOptions uiServerOptions(std::string token);

// A JSON value as the API sends it: <, > and & escaped, a newline at the end.
std::string apiJSON(const std::string& dumped);

}  // namespace orvik::app
