// The packet path's threads ahead of the game they serve: the game itself runs at normal
// priority and would otherwise take the CPU from the capture, tunnel and inject threads.
#pragma once

namespace orvik::sys {

// Raises the calling thread above normal priority (Windows: THREAD_PRIORITY_ABOVE_NORMAL;
// Linux: nice -5 for this thread). Best effort: false when the system refused, which changes
// nothing else.
bool raiseThreadPriority();

// The process's own priority back to normal when it started lower: a task registered by an older
// installer (<Priority>7</Priority>) starts the client below normal, where even its raised threads
// stay behind the game's. Windows: the IDLE or BELOW_NORMAL class becomes NORMAL; Linux: a
// positive nice value of the calling thread (call it before any other thread starts) becomes 0.
// True when it was lower and is normal now.
bool raiseProcessPriorityToNormal();

}  // namespace orvik::sys
