// The packet path's threads ahead of the game they serve: the game itself runs at normal
// priority and would otherwise take the CPU from the capture, tunnel and inject threads.
#pragma once

namespace orvik::sys {

// Raises the calling thread above normal priority (Windows: THREAD_PRIORITY_ABOVE_NORMAL;
// Linux: nice -5 for this thread). Best effort: false when the system refused, which changes
// nothing else.
bool raiseThreadPriority();

}  // namespace orvik::sys
