#include "sys/result_pipe.h"

namespace orvik::sys {

bool isHandedPipe(std::string_view handed) {
  const size_t colon = handed.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= handed.size() || handed.size() > 41) return false;
  auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
  return digits(handed.substr(0, colon)) && digits(handed.substr(colon + 1));
}

// The ownership of the two ends, the same on both systems; closing them is each system's.
ResultPipe::~ResultPipe() { close(); }

ResultPipe::ResultPipe(ResultPipe&& o) noexcept : read_(o.read_), write_(o.write_) { o.read_ = o.write_ = -1; }

ResultPipe& ResultPipe::operator=(ResultPipe&& o) noexcept {
  if (this != &o) {
    close();
    read_ = o.read_;
    write_ = o.write_;
    o.read_ = o.write_ = -1;
  }
  return *this;
}

}  // namespace orvik::sys
