#include "wg/replay_window.h"

namespace orvik::wg {

namespace {

uint64_t& wordOf(std::array<uint64_t, replayWindow::kWords>& bits, uint64_t c) { return bits[(c / 64) % replayWindow::kWords]; }
uint64_t maskOf(uint64_t c) { return uint64_t{1} << (c % 64); }

}  // namespace

bool replayWindow::check(uint64_t c) {
  if (c >= kCounterLimit) return false;
  if (!init) {
    init = true;
    last = c;
    bits.fill(0);
    wordOf(bits, c) |= maskOf(c);
    return true;
  }
  if (c > last) {
    if (c - last >= kBits) {
      bits.fill(0);
    } else {
      // Clear the bits of last+1 .. c: whole words at once where the range covers them.
      uint64_t from = last + 1;
      while (from <= c) {
        if (from % 64 == 0 && c - from >= 63) {
          wordOf(bits, from) = 0;
          from += 64;
        } else {
          wordOf(bits, from) &= ~maskOf(from);
          from++;
        }
      }
    }
    last = c;
    wordOf(bits, c) |= maskOf(c);
    return true;
  }
  if (last - c >= kMaxAge) return false;
  uint64_t& w = wordOf(bits, c);
  if (w & maskOf(c)) return false;
  w |= maskOf(c);
  return true;
}

}  // namespace orvik::wg
