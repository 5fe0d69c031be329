// Linux caches names only where systemd-resolved runs; its cache is flushed through resolvectl.
// Without it there is no system cache to flush.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/dns_flush.h"

extern char** environ;

namespace orvik::sys {

Result<> flushResolverCache() {
  if (access("/run/systemd/resolve", F_OK) != 0) return {};
  char arg0[] = "resolvectl", arg1[] = "flush-caches";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "resolvectl", nullptr, nullptr, argv, environ) != 0) return fail("resolvectl not found");
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("resolvectl flush-caches failed");
  return {};
}

}  // namespace orvik::sys
