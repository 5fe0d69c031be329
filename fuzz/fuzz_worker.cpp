// Any bytes where the installer's two processes meet. The first byte picks the role of the rest:
//   0: the worker's options argument (hexadecimal of their JSON text)
//   1: the options' JSON text, as the page posts it
//   else: the text the worker writes into the page's pipe, read back by the page process after a
//         failed run
// Checked: nothing crashes or throws; options survive their own encoding; a failed run's error is
// the pipe's text (or the exit code's message when there is none) and reaches the page as a JSON
// reply that parses.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/format.h"
#include "setup/page_install.h"
#include "setup/worker.h"
#include "sys/http_server.h"
#include "sys/result_pipe.h"

using namespace orvik;
using namespace orvik::setup;

namespace {

bool same(const options& a, const options& b) { return a.Desktop == b.Desktop && a.Autostart == b.Autostart; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The result file lives in the temporary folder; one of the target's own.
  static char dir[] = "/tmp/orvik-fuzz-worker-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("TMPDIR", dir, 1);
  std::atexit([] { std::filesystem::remove_all(dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] == 0 || data[0] == 1) {
    const options o = data[0] == 0 ? decodeWorkerOptions(rest) : decodeOptions(rest);
    if (!same(decodeWorkerOptions(encodeWorkerOptions(o)), o)) std::abort();
    if (!same(decodeOptions(optionsJSON(o)), o)) std::abort();
    return 0;
  }

  // The worker as the page process sees it: started with a parameter line naming the page's pipe
  // (its third part), it writes the bytes there and fails.
  Elevation elevated{[] { return false; }, [&](std::string_view p) -> Result<uint32_t> {
                       const size_t a = p.find(' ', p.find(' ') + 1), b = p.rfind(' ');
                       if (a == std::string_view::npos || b <= a) std::abort();
                       auto ours = [](uint32_t) -> Result<std::string> { return std::string("page"); };
                       Result<> w = sys::writeHandedPipe(p.substr(a + 1, b - a - 1), "page", ours, rest);
                       if (!w && !rest.empty()) std::abort();
                       return 1u;
                     }};
  InstallEnv env;
  Result<> r = install(options{}, env, elevated);
  if (r) std::abort();
  const std::string want = rest.empty() ? format(kErrExitCode, 1) : rest;
  if (r.error().text() != want) std::abort();

  // As the page's install route answers it.
  const std::string reply = sys::pageJSON(
      nlohmann::json{{"error", r.error().text()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!nlohmann::json::accept(reply)) std::abort();
  return 0;
}
