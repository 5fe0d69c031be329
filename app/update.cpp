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
#include "layout/platform.h"
#include "sys/new_file.h"
#include "app/panel.h"
#include "app/panel_address.h"
#include "app/release/release_signature.h"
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
const char* const kErrNotInstalled = "%s is not the installed program file";
const char* const kSelfUpdateOff = "self-update is off: this build carries no release key";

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
  if (auto ok = checkPanelAddress(base); !ok) return fail(ok.error());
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

// The new program file, made anew beside the program (a .new left by a failed update goes first;
// the folder is the protected install folder, checked before), never through an existing name;
// executable (0755) so that the restart can run it where that matters.
Result<> writeProgram(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::remove(layout::fsPath(path), ec);
  if (ec) return fail(format("remove %s: %s", path, ec.message()));
  return sys::writeNewFile(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           sys::NewFileAccess::Program);
}

Result<> renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(layout::fsPath(from), layout::fsPath(to), ec);
  if (ec) return fail(format("rename %s %s: %s", from, to, ec.message()));
  return {};
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(layout::fsPath(path), ec));
}

// The uninstall entry's version, where the installer made the entry.
void setDisplayVersion(sys::CommandRunner& runner, const std::string& version) {
  std::string key(layout::kUninstallKey);
  if (runner.run(sys::hiddenRun("reg", {"query", key})).status) {
    runner.run(sys::hiddenRun("reg", {"add", key, "/v", "DisplayVersion", "/t", "REG_SZ", "/d", version, "/f"}));
  }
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
    Release r{text("latest_app_version"), text("app_download_url"), text("app_sha256"), text("app_signature")};
    if (r.Version.empty()) return fail("version route: no version");
    return r;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Release latestRelease(Core& core) {
  if (auto r = releaseFromVersionRoute(core.settings().Panel)) return *r;
  if (!core.refreshConfig()) return {};
  std::optional<AppConfig> cfg = core.config();
  if (!cfg) return {};
  const RemoteConfig& rc = cfg->RemoteConfig;
  return {rc.LatestAppVersion, rc.AppDownloadURL, rc.AppSHA256, rc.AppSignature};
}

Result<> checkInstalledProgram(const std::string& exePath) {
  if (exePath.empty() || !layout::samePathText(exePath, layout::programFile()) ||
      !layout::isPlainDirectory(layout::installDir())) {
    return fail(format(kErrNotInstalled, exePath));
  }
  return {};
}

Result<> checkRelease(const Release& r, const std::optional<wg::Ed25519Public>& key) {
  Result<> ok = key ? verifyRelease(*key, r.Version, r.SHA256, releaseFileName(r.DownloadURL), r.Signature)
                    : Result<>(fail(kSelfUpdateOff));
  if (!ok) return fail(Error::wrap(format("update %s refused: %s", r.Version, ok.error().text()), ok.error()));
  return {};
}

Error selfUpdate(Core& core, const std::string& exePath, const std::string& token, const Release& release,
                 UpdateEnv& env) {
  const std::string& version = release.Version;
  const std::string& digest = release.SHA256;
  // Before anything is fetched: the digest checked below is then the one the release key signed.
  if (auto ok = checkRelease(release, env.releaseKey); !ok) return ok.error();
  // Only the installed program is swapped and restarted: a path through a user's junction, or a
  // copy elsewhere, would have the elevated client write and start what that user chose.
  if (auto ok = checkInstalledProgram(exePath); !ok) return ok.error();
  core.SetInstalling(version);
  sys::HttpClient client(kDownloadLimit);
  sys::HttpClientRequest req;
  req.url = release.DownloadURL;
  req.maxBody = kMaxDownload;
  auto resp = client.Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(format(kErrDownloadStatus, resp->status));
  if (resp->readError) return Error::wrap("download: " + resp->readError->text(), *resp->readError);
  const std::string& bytes = resp->body;

  auto sum = sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!equalFold(toHex(sum), digest)) return ErrChecksumMismatch;
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return ErrNotWindowsProgram;
  if (!core.Idle()) return ErrConnectedUpdateLater;

  auto rename = [&](const std::string& from, const std::string& to) {
    return env.rename ? env.rename(from, to) : renameFile(from, to);
  };
  const std::string newPath = layout::newCopy(exePath), oldPath = layout::oldCopy(exePath);
  // A program file that is missing (an earlier swap cut short) has its only copy in .old: that
  // copy goes back under the program's name, never away.
  if (!fileExists(exePath) && fileExists(oldPath)) {
    if (auto r = rename(oldPath, exePath); !r) return Error::wrap("program file missing: " + r.error().text(), r.error());
  }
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
  setDisplayVersion(env.runner, version);
  core.clock().sleepFor(kRestartPause);
  std::vector<std::string> args = {"--token=" + token, "--no-window", "--wait-port"};
  // An instance that keeps a handed-over user's data hands it on to its successor.
  if (std::string handed = layout::handedDataDir(); !handed.empty()) args.push_back("--data-dir=" + handed);
  sys::Command restart = sys::hiddenStart(exePath, args);
  restart.noConsole = false;
  if (auto started = env.runner.run(restart).status; !started) {
    // The new program did not start: the old one goes back under its name and keeps serving.
    // The new file is moved aside first; should that fail, the program file stays as it is.
    if (rename(exePath, newPath) && !rename(oldPath, exePath)) (void)rename(newPath, exePath);
    setDisplayVersion(env.runner, std::string(kAppVersion));
    return Error::wrap(format("restart of %s failed: %s", version, started.error().text()), started.error());
  }
  if (env.exit) env.exit(0);
  std::fflush(nullptr);
  std::_Exit(0);
}

void updateLoop(Core& core, const std::string& exePath, const std::string& token, std::stop_token st, UpdateEnv& env) {
  if (!env.releaseKey) {
    log::logf("%s", kSelfUpdateOff);
    return;
  }
  Clock& clock = core.clock();
  if (!clock.sleepFor(kFirstCheck, st)) return;
  for (;;) {
    Release r = latestRelease(core);
    auto next = kCheckInterval;
    if (isUpdate(r)) {
      // A release the key did not sign is no update at all: nothing pending, nothing fetched.
      if (auto ok = checkRelease(r, env.releaseKey); !ok) {
        log::logf("%s", ok.error().text());
        if (!clock.sleepFor(next, st)) return;
        continue;
      }
      if (core.DeferUpdate(r.Version)) {
        next = kPendingInterval;
      } else {
        Error err = selfUpdate(core, exePath, token, r, env);
        log::logf("update: %v", err);
        core.SetInstalling("");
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
