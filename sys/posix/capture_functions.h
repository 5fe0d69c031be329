// The Linux capture layer: the eight WinDivert functions the binding takes, built in, over a TUN
// device and policy routing.
//
// While a handle is open, outbound IPv4 (and IPv6, when the system has an IPv6 default route)
// is routed into a TUN device of ours: the handles read the packets the stack sends there. A
// packet sent on with its outbound record leaves unchanged through a raw socket bound to the
// real interface (its fwmark takes the main table); a packet sent with an inbound record is
// written to the TUN device and reaches the stack as an arriving packet. DNS answers are copied
// from the real interface by a packet socket. The filter's exempt destinations (the tunnel's
// own endpoint, the local ranges) become rules that keep the main table. The last close removes
// every rule, route and device; the first open removes what a crashed run left behind.
//
// One concern per file:
//   capture_functions.cpp      the function table the binding gets: handles, receive, send, close
//   capture_filter.h           the engine's filters parsed, and the packet matching
//   capture_routes.h           the world (devices, routes, rules, raw sockets, sysctls and their
//                              record), and the rule that lets the packet path read it without mu
//   capture_packet_socket.h    the packet socket for DNS answers and its kernel filter
// Checksums are the tree's one Internet checksum (base/checksum.h).
#pragma once

#include "base/error.h"

namespace orvik::sys::capture {

// The library value the divert binding gets for the built-in layer, and its functions by name.
void* builtinLibrary();
void* builtinProc(const char* name);

// Whether the layer can work here at all: the TUN device file exists.
Result<> available();

}  // namespace orvik::sys::capture
