// The Linux capture layer's world: the TUN devices, the policy routing that leads outbound
// traffic into them, the raw sockets of the direct path, and the sysctls changed on the way,
// with the record that lets the next start undo what a killed run left changed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sys/posix/capture_filter.h"

namespace orvik::sys::capture {

// Names and numbers of ours, fixed so that a later start finds what a crashed one left.
inline constexpr const char* kTun4 = "orvik4";
inline constexpr const char* kTun6 = "orvik6";
inline constexpr uint32_t kMarkValue = 0x5188;  // our raw sockets' fwmark: the main table

// What the first open built and the last close removes.
struct World {
  int open = 0;  // handles open
  std::string realIf;
  uint32_t realIdx = 0;
  uint32_t mark = kMarkValue;
  int tun4 = -1, tun6 = -1, raw4 = -1, raw6 = -1;
  bool v6 = false;  // IPv6 routed into orvik6
  // sysctl files changed, with their earlier values
  std::vector<std::pair<std::string, std::string>> sysctls;
};

// Guards world and the creation and closing of every handle (capture_functions.cpp).
//
// The packet path (receive, send) reads world's descriptors without mu, on every packet. That is
// safe by one rule: the descriptors change only in worldUp and teardown, and both run only while
// no handle is open (the first open, the last close, an open that failed with none open); and a
// close first marks its handle closed, then waits until no call holds a live Use of it, before it
// takes mu. Every packet call holds a Use for its whole length and returns at once when its
// handle is marked closed, so by the time teardown closes the descriptors no call that could read
// them is running, and none can start. (The mark and the count of uses are sequentially
// consistent atomics: a call that counts itself in after the close saw no use sees the mark.) A
// handle's own descriptors follow the same rule in its close.
extern std::mutex mu;
extern World world;

// Builds the IPv4 path (and the IPv6 one where the system routes IPv6). Caller holds mu.
Result<> worldUp();
// Removes every rule, route and device of ours, closes the world's descriptors and writes the
// changed sysctls back. Caller holds mu.
void teardown();
// The rules for one IPv4 capture filter's exemptions. Caller holds mu.
Result<> addExemptions(const Filter& f);
// An interface's MTU; 1500 where it cannot be read.
int interfaceMTU(const std::string& dev);

// The sysctls a run changed (file, value before the run), recorded in `file` so that a later
// start restores them when a run could not (killed by a signal). The file's folder is made
// private to this user; a folder or file that another user could change is refused.
Result<> recordSysctls(const std::string& file, const std::vector<std::pair<std::string, std::string>>& changed);
// Writes back what `file` records and removes it; the number of values restored. Only numeric
// values of files under /proc/sys/net/ are taken from it.
int restoreRecordedSysctls(const std::string& file);

// The prefixes ("a.b.c.d/len") that cover an inclusive range of host-order addresses.
std::vector<std::string> rangePrefixes(uint32_t lo, uint32_t hi);

}  // namespace orvik::sys::capture
