#include "tools/panel-sim/panel_sim.h"

#include <gcrypt.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/release/release_signature.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/text.h"
#include "sys/http_client.h"
#include "sys/http_server.h"
#include "wg/gcrypt_init.h"

namespace orvik::panelsim {

using nlohmann::json;
using sys::HttpRequest;
using sys::HttpResponse;

namespace {

std::string sha256Hex(std::string_view data) {
  wg::initGcrypt();
  uint8_t d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, data.data(), data.size());
  return toHex(d);
}

Result<std::string> readWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(format("cannot read %s", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string str(const json& o, const char* key, std::string def = "") {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : def;
}

bool boolean(const json& o, const char* key, bool def = false) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : def;
}

int64_t integer(const json& o, const char* key, int64_t def = 0) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}

HttpResponse jsonReply(int status, const json& j) { return HttpResponse::json(status, j.dump()); }

HttpResponse errorReply(int status, std::string_view text) { return jsonReply(status, json{{"error", text}}); }

// The tunnel configuration text of a server from its parts.
std::string tunnelText(const json& t) {
  std::string s = "[Interface]\n";
  s += "PrivateKey = " + str(t, "private_key") + "\n";
  s += "Address = " + str(t, "address", "10.7.0.2/32") + "\n";
  if (t.contains("dns")) s += "DNS = " + str(t, "dns") + "\n";
  if (t.contains("mtu")) s += format("MTU = %d\n", integer(t, "mtu"));
  s += "\n[Peer]\n";
  s += "PublicKey = " + str(t, "public_key") + "\n";
  if (t.contains("preshared_key")) s += "PresharedKey = " + str(t, "preshared_key") + "\n";
  s += "Endpoint = " + str(t, "endpoint") + "\n";
  s += "AllowedIPs = 0.0.0.0/0\n";
  s += format("PersistentKeepalive = %d\n", integer(t, "keepalive", 25));
  return s;
}

// Pads a reply to `size` bytes (when shorter); an object stays the same valid JSON with one more
// member, anything else gets trailing blanks.
std::string pad(std::string body, size_t size) {
  if (body.size() >= size) return body;
  size_t extra = size - body.size();
  if (!body.empty() && body.front() == '{') {
    bool empty = trimSpace(std::string_view(body).substr(1)).starts_with("}");
    const size_t overhead = std::string_view("\"padding\":\"\"").size() + (empty ? 0 : 1);
    if (extra >= overhead) {
      std::string member = "\"padding\":\"" + std::string(extra - overhead, 'x') + "\"" + (empty ? "" : ",");
      body.insert(1, member);
      return body;
    }
  }
  body.append(extra, ' ');
  return body;
}

}  // namespace

struct PanelSim::Impl {
  std::filesystem::path baseDir;
  std::optional<wg::Key> releaseKey;  // the scenario's "release_key"; fixed after FromJSON
  sys::HttpServer server{[] {
    sys::HttpServerOptions o;
    o.stopTimeout = std::chrono::seconds(2);
    return o;
  }()};

  mutable std::mutex mu;  // guards sc, faults, log, payments, seq, stopping
  std::condition_variable stopped;
  json sc;
  std::map<std::string, Fault> faults;
  std::vector<Request> log;
  // Payments by reference: {"plan", "polls", "status", "ref_id", "user", "date", "amount"}.
  std::map<std::string, json> payments;
  json history = json::array();  // payments as "/api/app/payments" lists them
  int seq = 0;
  bool stopping = false;

  // A copy of the user with this access key, or null.
  json userByKeyLocked(const std::string& key) const {
    for (const json& u : sc["users"])
      if (!key.empty() && str(u, "key") == key) return u;
    return nullptr;
  }

  json* userByPhoneLocked(const std::string& phone) {
    for (json& u : sc["users"])
      if (str(u, "phone") == phone) return &u;
    return nullptr;
  }

  json planLocked(const std::string& id) const {
    for (const json& p : sc["plans"])
      if (str(p, "id") == id) return p;
    return nullptr;
  }

  static std::string bearer(const HttpRequest& r) {
    std::string h = r.header("Authorization");
    return startsWithFold(h, "Bearer ") ? h.substr(7) : "";
  }

  // Applies an endpoint's fault: waits its delay, then returns the reply that replaces the
  // endpoint's own (or none, when only a delay or a padding was asked for).
  std::optional<HttpResponse> fault(const std::string& path, Fault* applied) {
    Fault f;
    {
      std::lock_guard lk(mu);
      auto it = faults.find(path);
      if (it == faults.end()) return std::nullopt;
      f = it->second;
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    }
    *applied = f;
    if (f.delayMs > 0) {
      std::unique_lock lk(mu);
      stopped.wait_for(lk, std::chrono::milliseconds(f.delayMs), [&] { return stopping; });
    }
    if (f.drop) {
      HttpResponse r;
      r.drop = true;
      return r;
    }
    if (f.body || f.notJSON) {
      HttpResponse r = HttpResponse::json(f.status ? f.status : 200, f.body ? *f.body : "<html>not json</html>");
      r.body = pad(std::move(r.body), f.oversize);
      return r;
    }
    return std::nullopt;
  }

  // Wraps an endpoint: records the request, applies faults.
  sys::HttpHandler route(std::function<HttpResponse(const HttpRequest&)> h) {
    return [this, h = std::move(h)](const HttpRequest& r) {
      {
        std::lock_guard lk(mu);
        log.push_back(Request{r.method, r.target, r.path, r.queryValue("a"), r.header("Authorization"),
                              r.header("Content-Type"), r.body});
      }
      Fault f;
      if (auto out = fault(r.path, &f)) return *out;
      HttpResponse resp = h(r);
      if (f.status) resp.status = f.status;
      if (f.oversize) resp.body = pad(std::move(resp.body), f.oversize);
      return resp;
    };
  }

  std::string base() const { return server.baseURL(); }

  // ---- endpoints ----

  HttpResponse config(const HttpRequest& r) {
    std::lock_guard lk(mu);
    json u = userByKeyLocked(bearer(r));
    if (u.is_null()) return errorReply(401, "کلید نامعتبره");
    if (u.contains("config")) {  // sent as written, for documents the client must refuse
      const json& c = u["config"];
      return HttpResponse::json(200, c.is_string() ? c.get<std::string>() : c.dump());
    }
    json user{{"name", str(u, "name")},
              {"phone", str(u, "phone")},
              {"plan_id", str(u, "plan")},
              {"used_bytes", u.value("used_bytes", json(0))},
              {"used_seconds", u.value("used_seconds", json(0))}};
    if (u.contains("expires_at")) user["expires_at"] = u["expires_at"];
    json plan = planLocked(str(u, "plan"));
    if (!plan.is_null())
      plan = json{{"id", str(plan, "id")},
                  {"name", str(plan, "name")},
                  {"monthly_hours", plan.value("monthly_hours", json(0))},
                  {"monthly_gb", plan.value("monthly_gb", json(0))},
                  {"free", boolean(plan, "free")}};
    json regions = json::array();
    const json* only = u.contains("regions") && u["regions"].is_array() ? &u["regions"] : nullptr;
    for (const json& reg : sc["regions"]) {
      std::string id = str(reg, "link_id");
      if (only && std::find(only->begin(), only->end(), json(id)) == only->end()) continue;
      json out = reg;
      if (reg.contains("tunnel")) {
        out.erase("tunnel");
        out["config"] = tunnelText(reg["tunnel"]);
      }
      regions.push_back(out);
    }
    json remote = sc.value("remote_config", json::object());
    if (sc.contains("version")) {
      json v = versionLocked();
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!remote.contains(it.key())) remote[it.key()] = *it;
    }
    json doc{{"user", user},
             {"allowed", boolean(u, "allowed", true)},
             {"reason", str(u, "reason")},
             {"plan", plan},
             {"regions", regions},
             {"remote_config", remote}};
    return jsonReply(200, doc);
  }

  static json requestBody(const HttpRequest& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j : json::object();
  }

  HttpResponse otpSend(const HttpRequest& r) {
    json b = requestBody(r);
    std::string phone = str(b, "phone");
    if (phone.empty()) return errorReply(400, "شماره موبایل رو وارد کن");
    std::lock_guard lk(mu);
    json& otp = sc["otp"];
    otp["sent"][phone] = str(b, "device");
    return jsonReply(200, json{{"ok", true}, {"test_mode", boolean(otp, "test_mode", true)}});
  }

  HttpResponse otpVerify(const HttpRequest& r) {
    json b = requestBody(r);
    std::string phone = str(b, "phone"), code = str(b, "code");
    std::lock_guard lk(mu);
    json& otp = sc["otp"];
    if (!otp.contains("sent") || !otp["sent"].contains(phone)) return errorReply(400, "اول کد رو درخواست کن");
    json* u = userByPhoneLocked(phone);
    std::string want = u && u->contains("code") ? str(*u, "code") : str(otp, "code", "12345");
    if (code != want) return errorReply(400, "کد اشتباهه");
    bool newUser = false;
    if (!u) {
      newUser = true;
      sc["users"].push_back(json{{"key", "key-" + phone}, {"phone", phone}, {"new_user", true},
                                 {"free_plan", boolean(otp, "free_plan_for_new", true)}});
      u = &sc["users"].back();
    }
    return jsonReply(200, json{{"app_key", str(*u, "key")},
                               {"free_plan", boolean(*u, "free_plan")},
                               {"new_user", newUser || boolean(*u, "new_user")}});
  }

  HttpResponse plans(const HttpRequest&) {
    std::lock_guard lk(mu);
    json list = json::array();
    for (const json& p : sc["plans"])
      list.push_back(json{{"id", str(p, "id")},
                          {"name", str(p, "name")},
                          {"days", p.value("days", json(0))},
                          {"monthly_gb", p.value("monthly_gb", json(0))},
                          {"price_toman", p.value("price_toman", json(0))}});
    return jsonReply(200, json{{"enabled", sc.value("plans_enabled", true)}, {"plans", list}});
  }

  HttpResponse payStart(const HttpRequest& r) {
    std::string key = bearer(r);
    json b = requestBody(r);
    std::lock_guard lk(mu);
    if (userByKeyLocked(key).is_null()) return errorReply(401, "کلید نامعتبره");
    json plan = planLocked(str(b, "plan_id"));
    if (plan.is_null()) return errorReply(400, "پلن پیدا نشد");
    const json& cfg = sc["payments"];
    std::string authority = str(cfg, "authority_prefix", "A0000") + std::to_string(++seq);
    payments[authority] = json{{"plan", str(plan, "id")}, {"polls", 0}, {"user", key}};
    std::string url = base() + "/pay/" + sys::queryEscape(authority);
    return jsonReply(200, json{{"url", url},
                               {"authority", authority},
                               {"qr_svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 8 8\">"
                                          "<rect width=\"4\" height=\"4\"/></svg>"}});
  }

  HttpResponse payStatus(const HttpRequest& r) {
    std::string key = bearer(r);
    std::string authority = r.queryValue("a");
    std::lock_guard lk(mu);
    if (userByKeyLocked(key).is_null()) return errorReply(401, "کلید نامعتبره");
    auto it = payments.find(authority);
    if (it == payments.end()) return errorReply(404, "پرداخت پیدا نشد");
    json& p = it->second;
    int polls = p["polls"].get<int>() + 1;
    p["polls"] = polls;
    if (!p.contains("ref_id") && polls >= integer(sc["payments"], "paid_after", 2)) {
      p["ref_id"] = std::to_string(880000 + seq);
      json plan = planLocked(str(p, "plan"));
      history.push_back(json{{"plan", str(plan, "name")},
                             {"date", "1405/01/01"},
                             {"ref_id", p["ref_id"]},
                             {"amount", plan.value("price_toman", json(0))},
                             {"status", "paid"}});
      for (json& u : sc["users"])
        if (str(u, "key") == str(p, "user")) u["plan"] = str(p, "plan");
    }
    if (p.contains("ref_id")) return jsonReply(200, json{{"status", "paid"}, {"ref_id", p["ref_id"]}});
    return jsonReply(200, json{{"status", "pending"}});
  }

  HttpResponse paymentList(const HttpRequest& r) {
    std::lock_guard lk(mu);
    if (userByKeyLocked(bearer(r)).is_null()) return errorReply(401, "کلید نامعتبره");
    json all = sc.value("payment_history", json::array());
    for (const json& h : history) all.push_back(h);
    return jsonReply(200, all);
  }

  // The release with a relative download address made absolute, "auto" digests computed and,
  // with a release key, signed (unless the scenario gives its own "app_signature").
  json versionLocked() const {
    const json& v = sc["version"];
    json out{{"latest_app_version", str(v, "latest_app_version")},
             {"app_download_url", str(v, "app_download_url")},
             {"app_sha256", str(v, "app_sha256")}};
    std::string url = out["app_download_url"];
    if (url.starts_with("/")) out["app_download_url"] = base() + url;
    if (out["app_sha256"] == "auto") {
      auto body = fileBody(url);
      out["app_sha256"] = body ? sha256Hex(*body) : "";
    }
    if (v.contains("app_signature")) {
      out["app_signature"] = v["app_signature"];
    } else if (releaseKey) {
      auto sig = app::signRelease(*releaseKey, str(out, "latest_app_version"), str(out, "app_sha256"),
                                  app::releaseFileName(str(out, "app_download_url")));
      if (sig) out["app_signature"] = *sig;  // a release no signature can cover goes unsigned
    }
    return out;
  }

  HttpResponse version(const HttpRequest&) {
    std::lock_guard lk(mu);
    if (!sc.contains("version")) return HttpResponse::text(404, "404 page not found\n");
    return jsonReply(200, versionLocked());
  }

  // A download's bytes: "text", a "file" beside the scenario, or "size" bytes of a pattern.
  Result<std::string> fileBody(const std::string& path) const {
    if (!sc.contains("files") || !sc["files"].contains(path)) return fail("no such file");
    const json& f = sc["files"][path];
    if (f.contains("text")) return str(f, "text");
    if (f.contains("file")) return readWhole(baseDir / str(f, "file"));
    std::string body(static_cast<size_t>(integer(f, "size")), '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7 + 3);
    return body;
  }

  HttpResponse download(const HttpRequest& r) {
    std::lock_guard lk(mu);
    auto body = fileBody(r.path);
    if (!body) return HttpResponse::text(404, "404 page not found\n");
    return HttpResponse::text(200, std::move(*body), "application/octet-stream");
  }

  // ---- control, for page tests and the demo ----

  HttpResponse control(const HttpRequest& r) {
    json b = requestBody(r);
    if (r.path == "/_sim/requests") {
      std::lock_guard lk(mu);
      json out = json::array();
      for (const auto& q : log)
        out.push_back(json{{"method", q.method}, {"target", q.target}, {"authorization", q.authorization},
                           {"body", q.body}});
      return jsonReply(200, out);
    }
    if (r.path == "/_sim/fault") {
      auto f = parseFault(b.value("fault", json::object()));
      if (!f) return errorReply(400, f.error().text());
      std::lock_guard lk(mu);
      faults[str(b, "path")] = *f;
      return jsonReply(200, json::object());
    }
    if (r.path == "/_sim/reset") {
      std::lock_guard lk(mu);
      faults.clear();
      log.clear();
      return jsonReply(200, json::object());
    }
    return HttpResponse::text(404, "404 page not found\n");
  }

  static Result<Fault> parseFault(const json& j) {
    if (!j.is_object()) return fail("fault: not an object");
    Fault f;
    f.status = static_cast<int>(integer(j, "status"));
    f.delayMs = static_cast<int>(integer(j, "delay_ms"));
    if (j.contains("body")) f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    f.notJSON = boolean(j, "not_json");
    f.oversize = static_cast<size_t>(integer(j, "oversize"));
    f.drop = boolean(j, "drop");
    f.times = static_cast<int>(integer(j, "times"));
    return f;
  }

  void routes() {
    auto add = [&](const char* method, std::string_view path, HttpResponse (Impl::*fn)(const HttpRequest&)) {
      server.Handle(method, std::string(path), route([this, fn](const HttpRequest& r) { return (this->*fn)(r); }));
    };
    add("GET", "/api/app/config", &Impl::config);
    add("POST", "/api/app/otp/send", &Impl::otpSend);
    add("POST", "/api/app/otp/verify", &Impl::otpVerify);
    add("GET", "/api/app/plans", &Impl::plans);
    add("POST", "/api/app/pay/start", &Impl::payStart);
    add("GET", "/api/app/pay/status", &Impl::payStatus);
    add("GET", "/api/app/payments", &Impl::paymentList);
    add("GET", "/api/app/version", &Impl::version);
    server.HandlePrefix("POST", "/_sim/", [this](const HttpRequest& r) { return control(r); });
    server.HandlePrefix("GET", "/_sim/", [this](const HttpRequest& r) { return control(r); });
    // Downloads and anything else a fault may be set for.
    server.SetFallback(route([this](const HttpRequest& r) { return download(r); }));
  }
};

PanelSim::PanelSim() : impl_(std::make_unique<Impl>()) {}

PanelSim::~PanelSim() { Stop(); }

Result<std::unique_ptr<PanelSim>> PanelSim::FromJSON(std::string_view scenario, std::string baseDir) {
  json sc = json::parse(scenario, nullptr, false, true);
  if (sc.is_discarded() || !sc.is_object()) return fail("scenario: not a JSON object");
  for (const char* list : {"users", "plans", "regions"}) {
    if (!sc.contains(list)) sc[list] = json::array();
    if (!sc[list].is_array()) return fail(format("scenario: %s is not a list", list));
  }
  if (!sc.contains("otp")) sc["otp"] = json::object();
  if (!sc.contains("payments")) sc["payments"] = json::object();
  std::unique_ptr<PanelSim> sim(new PanelSim());
  sim->impl_->baseDir = baseDir;
  if (sc.contains("release_key")) {
    if (!sc["release_key"].is_string()) return fail("scenario: release_key is not a file name");
    auto text = readWhole(std::filesystem::path(baseDir) / sc["release_key"].get<std::string>());
    if (!text) return fail(errorf("scenario: release_key: %w", text.error()));
    auto key = app::parseReleasePrivateKey(*text);
    wipe(text->data(), text->size());
    if (!key) return fail(errorf("scenario: release_key: %w", key.error()));
    sim->impl_->releaseKey = *key;
  }
  if (sc.contains("faults")) {
    if (!sc["faults"].is_object()) return fail("scenario: faults is not an object");
    for (auto it = sc["faults"].begin(); it != sc["faults"].end(); ++it) {
      auto f = Impl::parseFault(*it);
      if (!f) return fail(errorf("scenario: %s: %w", it.key(), f.error()));
      sim->impl_->faults[it.key()] = *f;
    }
  }
  sim->impl_->sc = std::move(sc);
  sim->impl_->routes();
  return sim;
}

Result<std::unique_ptr<PanelSim>> PanelSim::FromFile(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return fail(text.error());
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return FromJSON(*text, dir.empty() ? "." : dir.string());
}

Result<uint16_t> PanelSim::Start(const std::string& address, uint16_t port, const std::string& certFile,
                                 const std::string& keyFile) {
  if (!certFile.empty() || !keyFile.empty()) {
    auto tls = impl_->server.SetTLS(certFile, keyFile);
    if (!tls) return fail(tls.error());
  }
  return impl_->server.Start(address, port);
}

void PanelSim::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.Stop();
}

std::string PanelSim::baseURL() const { return impl_->base(); }
uint16_t PanelSim::port() const { return impl_->server.port(); }

void PanelSim::setFault(const std::string& path, Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[path] = f;
}

void PanelSim::clearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<Request> PanelSim::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

void PanelSim::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

}  // namespace orvik::panelsim
