// Durations in their short text form: "23.4ms", "1.5s", "2m3s", "1h0m0s", "850µs", "0s".
#pragma once

#include <chrono>
#include <string>

namespace orvik {

std::string durationString(std::chrono::nanoseconds d);

}  // namespace orvik
