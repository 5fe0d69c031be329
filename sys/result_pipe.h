// The elevated worker's result back to the page process that started it, by a way the page
// process owns: it makes a pipe and names its write end ("<process id>:<handle>") on the worker's
// command line. The worker takes that end out of the page process (Windows: DuplicateHandle;
// Linux: pidfd_getfd), only when the process is of the account the worker installs for, and only
// when what it gets is a pipe; it never opens a path an unelevated process chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::sys {

class ResultPipe {
 public:
  // A pipe whose read end stays here and whose write end the worker takes.
  static Result<ResultPipe> make();
  ResultPipe() = default;
  ~ResultPipe();
  ResultPipe(ResultPipe&& o) noexcept;
  ResultPipe& operator=(ResultPipe&& o) noexcept;
  ResultPipe(const ResultPipe&) = delete;
  ResultPipe& operator=(const ResultPipe&) = delete;

  // "<this process's id>:<the write end>", for the worker's command line.
  std::string handed() const;
  // Once the worker has ended: what it wrote, at most `max` bytes. The write end here is closed
  // first, so the read ends where the worker's writes do.
  std::string read(size_t max);

 private:
  void close();
  intptr_t read_ = -1, write_ = -1;  // HANDLEs on Windows, descriptors on Linux
};

// Whether `handed` has the form "<decimal process id>:<decimal handle>".
bool isHandedPipe(std::string_view handed);

// In the worker: writes `text` to the pipe `handed` names, once the process it names is known
// to be of `accountId` (`ownerOf` gives a process's account id) and the end is a pipe.
Result<> writeHandedPipe(std::string_view handed, std::string_view accountId,
                         const std::function<Result<std::string>(uint32_t pid)>& ownerOf, std::string_view text);

}  // namespace orvik::sys
