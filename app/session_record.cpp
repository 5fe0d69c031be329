// The end of a connection: its summary joins the history in the settings.
#include <chrono>

#include "app/core.h"
#include "app/local_time.h"

namespace orvik::app {

void Core::recordSessionLocked() {
  if (!connectedLocked() || !region_) return;  // an attempt that never connected is no session
  sessionTally t = tally_;
  if (routeComparison_) t.add(routeComparison_->Tally());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow() - since_).count();
  keepSession(settings_.Sessions, summarize(localRFC3339(since_), seconds, region_->Exit, region_->LinkID, t));
  tally_ = {};
  save(settings_);
}

}  // namespace orvik::app
