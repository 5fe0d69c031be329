#include "app/update.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core.h"
#include "app/extract_windivert.h"
#include "layout/fs_path.h"
#include "layout/layout.h"
#include "app/panel.h"
#include "app/version.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/text.h"
#include "sys/http_client.h"

namespace orvik::app {

const char* const kErrDownloadStatus = "download status %d";
const Error ErrChecksumMismatch("checksum mismatch");
const Error ErrNotWindowsProgram("not a Windows program");
const Error ErrConnectedUpdateLater("connected; update later");

namespace {

constexpr auto kFirstCheck = 20s;
constexpr auto kCheckInterval = 30min;
constexpr auto kPendingInterval = 2min;
constexpr auto kDownloadLimit = 600s;
constexpr size_t kMaxDownload = 200u << 20;
constexpr auto kRestartPause = 2s;
constexpr size_t kDigestLength = 64;

Result<Release> releaseFromVersionRoute(const std::string& panel) {
  std::string base = panel;
  while (!base.empty() && base.back() == '/') base.pop_back();
  sys::HttpClientRequest req;
  req.url = base + std::string(kPathVersion);
  req.maxBody = kVersionMaxBytes;
  auto resp = panelHTTP().Do(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("version route status");
  return decodeVersionAnswer(resp->body);
}

bool isUpdate(const Release& r) {
  return !r.Version.empty() && versionLess(kAppVersion, r.Version) && !r.DownloadURL.empty() &&
         r.SHA256.size() == kDigestLength;
}

// The new program file, executable (0755) so that the restart can run it where that matters.
Result<> writeProgram(const std::string& path, const std::string& bytes) {
  std::ofstream out(layout::fsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return fail(format("open %s: cannot write", path));
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) return fail(format("write %s: failed", path));
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(layout::fsPath(path),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (ec) return fail(format("chmod %s: %s", path, ec.message()));
  return {};
}

Result<> renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(layout::fsPath(from), layout::fsPath(to), ec);
  if (ec) return fail(format("rename %s %s: %s", from, to, ec.message()));
  return {};
}

}  // namespace

Result<Release> decodeVersionAnswer(std::string_view body) {
  try {
    // One JSON value from the first 64 KiB; whatever follows it is not looked at.
    std::istringstream in{std::string(body)};
    nlohmann::json j;
    in >> j;
    if (!j.is_object()) return fail("version route: not an object");
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Release r{text("latest_app_version"), text("app_download_url"), text("app_sha256")};
    if (r.Version.empty()) return fail("version route: no version");
    return r;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Release latestRelease(Core& core) {
  std::string panel;
  {
    std::lock_guard lk(core.mu);
    panel = core.set.Panel;
  }
  if (auto r = releaseFromVersionRoute(panel)) return *r;
  if (!core.refreshConfig()) return {};
  std::lock_guard lk(core.mu);
  if (!core.cfg) return {};
  const RemoteConfig& rc = core.cfg->RemoteConfig;
  return {rc.LatestAppVersion, rc.AppDownloadURL, rc.AppSHA256};
}

Error selfUpdate(Core& core, const std::string& exePath, const std::string& token, const std::string& url,
                 const std::string& digest, const std::string& version, UpdateEnv& env) {
  {
    std::lock_guard lk(core.mu);
    core.updating = version;
  }
  sys::HttpClient client(kDownloadLimit);
  sys::HttpClientRequest req;
  req.url = url;
  req.maxBody = kMaxDownload;
  auto resp = client.Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(format(kErrDownloadStatus, resp->status));
  if (resp->readError) return Error("download: read error");
  const std::string& bytes = resp->body;

  auto sum = sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!equalFold(toHex(sum), digest)) return ErrChecksumMismatch;
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return ErrNotWindowsProgram;
  {
    std::lock_guard lk(core.mu);
    if (core.state != "idle") return ErrConnectedUpdateLater;
  }

  auto rename = [&](const std::string& from, const std::string& to) {
    return env.rename ? env.rename(from, to) : renameFile(from, to);
  };
  const std::string newPath = layout::newCopy(exePath), oldPath = layout::oldCopy(exePath);
  if (auto r = writeProgram(newPath, bytes); !r) return r.error();
  std::error_code ec;
  std::filesystem::remove(layout::fsPath(oldPath), ec);
  if (auto r = rename(exePath, oldPath); !r) return r.error();
  if (auto r = rename(newPath, exePath); !r) {
    (void)rename(oldPath, exePath);  // the running program keeps its file
    return r.error();
  }
  log::logf("updated to %s, restarting", version);

  // Only an installed client has the uninstall entry whose version the control panel shows.
  std::string key(layout::kUninstallKey);
  if (env.runner.run(sys::hiddenRun("reg", {"query", key})).status) {
    env.runner.run(sys::hiddenRun("reg", {"add", key, "/v", "DisplayVersion", "/t", "REG_SZ", "/d", version, "/f"}));
  }
  core.clock().sleepFor(kRestartPause);
  sys::Command restart = sys::hiddenStart(exePath, {"--token=" + token, "--no-window", "--wait-port"});
  restart.noConsole = false;
  env.runner.run(restart);
  if (env.exit) env.exit(0);
  std::fflush(nullptr);
  std::_Exit(0);
}

void updateLoop(Core& core, const std::string& exePath, const std::string& token, std::stop_token st, UpdateEnv& env) {
  Clock& clock = core.clock();
  if (!clock.sleepFor(kFirstCheck, st)) return;
  for (;;) {
    Release r = latestRelease(core);
    auto next = kCheckInterval;
    if (isUpdate(r)) {
      bool idle;
      {
        std::lock_guard lk(core.mu);
        idle = core.state == "idle";
        if (!idle) core.pending = r.Version;
      }
      if (!idle) {
        next = kPendingInterval;
      } else {
        Error err = selfUpdate(core, exePath, token, r.DownloadURL, r.SHA256, r.Version, env);
        log::logf("update: %v", err);
        std::lock_guard lk(core.mu);
        core.updating.clear();
      }
    }
    if (!clock.sleepFor(next, st)) return;
  }
}

void updateLoop(Core& core, const std::string& exePath, const std::string& token, std::stop_token st) {
  UpdateEnv env;
  updateLoop(core, exePath, token, st, env);
}

}  // namespace orvik::app
