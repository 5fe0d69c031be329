#include "sys/http_client.h"

#include "base/format.h"
#include "base/text.h"

using namespace std::string_view_literals;

namespace orvik::sys {

Result<> validateRequest(const HttpClientRequest& req) {
  if (!startsWithFold(req.url, "http://") && !startsWithFold(req.url, "https://"))
    return fail(format("http: unsupported URL %s", req.url));
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of("\r\n:\0"sv) != std::string::npos || v.find_first_of("\r\n\0"sv) != std::string::npos)
      return fail(format("http: invalid header %s", k.find_first_of("\r\n\0"sv) == std::string::npos ? k : "name"));
  }
  return {};
}

std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace orvik::sys
