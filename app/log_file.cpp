#include "app/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/log_stream.h"
#include "base/format.h"
#include "base/log.h"

namespace orvik::app {

namespace {

std::mutex logMu;  // guards logFile
std::FILE* logFile = nullptr;

}  // namespace

Result<> openLogFile(const std::string& path) {
  std::FILE* f = openLogStream(path, kLogCutSize);
  if (!f) {
    std::string why = std::strerror(errno);
    log::setOutput(nullptr);
    return fail(format("open %s: %s", path, why));
  }
  std::lock_guard lk(logMu);
  log::setOutput(f);
  if (logFile) std::fclose(logFile);
  logFile = f;
  return {};
}

void closeLogFile() {
  std::lock_guard lk(logMu);
  log::setOutput(nullptr);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

}  // namespace orvik::app
