#include "app/connection_generation.h"

namespace orvik::app {

uint64_t connectionGeneration::begin() {
  stop_.request_stop();
  stop_ = std::stop_source();
  current_ = issue();
  return current_;
}

void connectionGeneration::cancel() {
  stop_.request_stop();
  current_ = 0;
}

}  // namespace orvik::app
