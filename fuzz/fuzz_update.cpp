// Any bytes as the panel's version answer: no crash or escaping exception, and a decoded release
// always names a version, with each field the string the answer's first JSON value holds.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto r = orvik::app::decodeVersionAnswer(body);
  if (!r) {
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  if (r->Version.empty()) std::abort();
  // An independent reading of the same first value.
  std::istringstream in(body);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    std::abort();
  }
  if (!j.is_object() || j.value("latest_app_version", std::string()) != r->Version) std::abort();
  // The signature comes along as the same string, or "" when the answer has none.
  auto sig = j.find("app_signature");
  if ((sig != j.end() && sig->is_string() ? sig->get<std::string>() : std::string()) != r->Signature) std::abort();
  return 0;
}
