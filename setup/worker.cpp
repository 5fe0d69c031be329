#include "setup/worker.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/text.h"
#include "setup/write_file.h"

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

std::string workerParams(std::string_view hex, std::string_view resultFile, std::string_view accountId) {
  return format("--worker %s \"%s\" %s", hex, resultFile, accountId);
}

bool isResultFileName(const std::string& path) {
  // "orviklane-setup-<n>.txt", as layout::setupResultFile names it.
  const std::string_view name = baseName(path);
  constexpr std::string_view head = "orviklane-setup-", tail = ".txt";
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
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
  // Nothing else can carry the text back: the exit status alone then becomes "کد خطا 1". The path
  // comes from an unelevated process's command line: only a result file of the page's own form is
  // written, made anew so that a link planted at its name is never written through.
  if (isResultFileName(args[2]))
    (void)writeFreshFile(args[2], {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0600);
  return 1;
}

}  // namespace orvik::setup
