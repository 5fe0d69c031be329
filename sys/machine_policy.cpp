#include "sys/machine_policy.h"

namespace orvik::sys {

std::vector<std::string> policyOrigins(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool comment = false;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      flush();
      comment = false;
    } else if (comment) {
    } else if (c == '#') {
      flush();
      comment = true;
    } else if (c == ';' || c == ' ' || c == '\t' || c == '\0') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace orvik::sys
