#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/local_time.h"

namespace orvik::log {

namespace {

struct State {
  std::mutex mu;  // guards out and sink
  std::FILE* out = stderr;
  std::function<void(std::string_view)> sink;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void setOutput(std::FILE* f) {
  std::lock_guard lk(state().mu);
  state().out = f ? f : stderr;
  state().sink = nullptr;
}

void setSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lk(state().mu);
  state().sink = std::move(sink);
}

std::string prefix() {
  std::time_t t = std::time(nullptr);
  const std::tm tm = localTime(t).civil;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void line(std::string_view message) {
  std::string text = prefix();
  text += message;
  text += '\n';
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.sink) {
    s.sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), s.out);
  std::fflush(s.out);
}

}  // namespace orvik::log
