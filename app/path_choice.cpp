#include "app/path_choice.h"

#include "route/server_paths.h"

namespace orvik::app {

uint8_t choosePath(uint8_t current, std::span<const pathFigures> candidates) {
  const pathFigures* now = nullptr;
  const pathFigures* best = nullptr;
  for (const pathFigures& f : candidates) {
    if (f.path == current) now = &f;
    if (!f.rtt || (f.path == route::kPathDirect && f.loss > 0)) continue;
    if (!best || *f.rtt < *best->rtt) best = &f;
  }
  if (!best || best->path == current) return current;
  if (!now) return best->path;  // the current path is no longer held, or its relay is silent
  // Echoes lost on the current path are weather, not a figure: whether its relay is gone is the
  // liveness's call, and the flows stay.
  if (!now->rtt) return current;
  const double gain = *now->rtt - *best->rtt;
  return gain >= kPathBetterMs && gain >= *now->rtt * kPathBetterShare ? best->path : current;
}

}  // namespace orvik::app
