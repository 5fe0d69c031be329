#include "setup/worker.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/text.h"
#include "sys/account.h"
#include "sys/result_pipe.h"

namespace orvik::setup {

using nlohmann::json;

namespace {

// A boolean of that key: the exact key first, then one that differs only in letter case (as the
// page's JSON decoder on the other side of the API matches field names).
bool flag(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    for (it = obj.begin(); it != obj.end(); ++it) {
      if (equalFold(it.key(), key)) break;
    }
  }
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string optionsJSON(const options& o) {
  return json{{"autostart", o.Autostart}, {"desktop", o.Desktop}}.dump();
}

options decodeOptions(std::string_view text) {
  options o;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return o;
    o.Desktop = flag(j, "desktop");
    o.Autostart = flag(j, "autostart");
  } catch (const std::exception&) {
  }
  return o;
}

std::string encodeWorkerOptions(const options& o) {
  std::string text = optionsJSON(o);
  return toHex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

options decodeWorkerOptions(std::string_view hex) {
  auto raw = fromHex(hex);
  if (!raw) return {};
  return decodeOptions(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

std::string workerParams(std::string_view hex, std::string_view resultPipe, std::string_view accountId) {
  return format("--worker %s %s %s", hex, resultPipe, accountId);
}

bool isWorkerCall(const std::vector<std::string>& args) { return args.size() == 4 && args[0] == kWorkerFlag; }

int runWorker(const std::vector<std::string>& args, InstallEnv& env) {
  if (!isWorkerCall(args)) return 2;
  options o = decodeWorkerOptions(args[1]);
  Result<> r = [&]() -> Result<> {
    Result<TaskUser> user = launchingUser(args[3], env.accounts);
    if (!user) return fail(user.error());
    env.user = *user;
    return doInstall(o.Desktop, o.Autostart, env);
  }();
  if (r) return 0;
  const std::string& text = r.error().text();
  // Nothing else can carry the text back: the exit status alone then becomes "کد خطا 1". The pipe
  // is named on an unelevated process's command line: it is taken only from a process of the
  // account this worker installs for (the page's own, confirmed above), and only as a pipe.
  auto ownerOf = env.accounts.ofProcess ? env.accounts.ofProcess : [](uint32_t pid) -> Result<std::string> {
    // The page process runs without elevation: an elevated process of the same account is none.
    if (Result<bool> elevated = sys::processElevated(pid); !elevated || *elevated) {
      return fail(format("process %d is elevated or unknown", static_cast<uint64_t>(pid)));
    }
    Result<sys::Account> a = sys::processAccountOf(pid);
    if (!a) return fail(a.error());
    return a->id;
  };
  // The page process is the session's user's (or, where the session cannot be read, this
  // account's own, as launchingUser decides).
  Result<sys::Account> session = env.accounts.session();
  Result<sys::Account> own = env.accounts.process();
  const std::string pageAccount = session ? session->id : own ? own->id : "";
  if (Result<> sent = sys::writeHandedPipe(args[2], pageAccount, ownerOf, text); !sent) {
    // Where the pipe cannot be had, the text is at least on the worker's own output.
    std::fprintf(stderr, "%s\n%s\n", text.c_str(), sent.error().text().c_str());
  }
  return 1;
}

}  // namespace orvik::setup
