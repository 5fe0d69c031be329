#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "sys/http_client.h"

namespace orvik::sys {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme, host and port (the default one where the URL names none), lower case; empty for a URL
// that does not parse. `base`, when given, resolves a relative `url` against it.
std::string originOf(const std::string& url, const std::string& base = "") {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string origin;
  bool ok = base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  if (ok && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      origin = toLower(std::string(scheme) + "://" + host + ":" + port);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

struct Sink {
  size_t maxBody;
  std::string url;     // the request's own address
  std::string origin;  // its scheme, host and port: redirects stay there
  std::string body;
  bool truncated = false;
  bool headersDone = false;
  int status = 0;  // of the response whose headers are arriving
  bool redirectRefused = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // Keep at most maxBody + 1 bytes: the extra byte says that the body is longer than the limit.
  size_t cap = s->maxBody == SIZE_MAX ? SIZE_MAX : s->maxBody + 1;
  size_t room = cap - s->body.size();
  if (len > room) {
    s->body.append(data, room);
    s->truncated = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  s->body.append(data, len);
  if (s->body.size() > s->maxBody) {
    s->truncated = true;
    return 0;
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  // A status line starts each response (a redirect or a 100 Continue brings another one); the
  // blank line ends its headers.
  if (line.starts_with("HTTP/")) {
    s->headersDone = false;
    auto sp = line.find(' ');
    s->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  }
  if (line == "\r\n" || line == "\n") s->headersDone = true;
  // A redirect elsewhere is refused before it is followed, so that nothing of this request (its
  // headers carry the access key) reaches another scheme, host or port. Every redirect followed
  // stayed at the origin, so the request's own address resolves a relative one.
  if (s->status >= 300 && s->status < 400 && startsWithFold(line, "location:")) {
    std::string target(trimSpace(line.substr(9)));
    if (!target.empty() && originOf(target, s->url) != s->origin) {
      s->redirectRefused = true;
      return 0;
    }
  }
  return size * n;
}

// A loopback host is never sent through a proxy.
bool loopbackHost(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool loop = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string h = toLower(host);
    loop = h == "localhost" || h == "[::1]" || h.starts_with("127.");
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loop;
}

}  // namespace

Result<HttpClientResponse> HttpClient::Do(const HttpClientRequest& req) const {
  globalInit();
  if (auto ok = validateRequest(req); !ok) return fail(ok.error());
  CURL* h = curl_easy_init();
  if (!h) return fail("http: cannot create a request");
  Sink sink{req.maxBody, req.url, originOf(req.url)};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // curl would otherwise send "Expect: 100-continue" for larger bodies and wait for it.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout().count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (loopbackHost(req.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  if (sink.redirectRefused) return fail("http: redirect to another scheme, host or port refused");
  if (rc != CURLE_OK && !(sink.headersDone && status > 0)) return fail(format("http: %s", curl_easy_strerror(rc)));
  HttpClientResponse resp;
  resp.status = static_cast<int>(status);
  resp.truncated = sink.truncated;
  if (sink.truncated) sink.body.resize(req.maxBody);
  resp.body = std::move(sink.body);
  if (rc != CURLE_OK && !sink.truncated) resp.readError = Error(format("http: read: %s", curl_easy_strerror(rc)));
  return resp;
}

}  // namespace orvik::sys
