#include "base/format.h"

#include <cinttypes>
#include <cstdio>

#include "base/hex.h"

namespace orvik {

void FmtArg::render(char verb, std::string& out) const {
  char buf[64];
  switch (kind_) {
    case Kind::Str:
    case Kind::Err:
      if (verb == 'x') {
        out += toHex(std::span(reinterpret_cast<const uint8_t*>(str_.data()), str_.size()));
      } else {
        out += str_;
      }
      return;
    case Kind::Bool:
      out += i_ ? "true" : "false";
      return;
    case Kind::Int:
      if (verb == 'x') {
        std::snprintf(buf, sizeof buf, i_ < 0 ? "-%" PRIx64 : "%" PRIx64,
                      i_ < 0 ? uint64_t(0) - uint64_t(i_) : uint64_t(i_));
      } else {
        std::snprintf(buf, sizeof buf, "%" PRId64, i_);
      }
      out += buf;
      return;
    case Kind::Uint:
      std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIu64, u_);
      out += buf;
      return;
    case Kind::Float:
      std::snprintf(buf, sizeof buf, "%g", d_);
      out += buf;
      return;
    case Kind::Bytes:
      if (verb == 'x' || verb == 's') {
        out += verb == 'x' ? toHex(bytes_) : std::string(bytes_.begin(), bytes_.end());
      } else {
        out += '[';
        for (size_t i = 0; i < bytes_.size(); i++) {
          if (i) out += ' ';
          out += std::to_string(bytes_[i]);
        }
        out += ']';
      }
      return;
  }
}

std::string formatArgs(std::string_view fmt, std::span<const FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (verb == 'w' && wrapped && *wrapped == nullptr && a.error()) *wrapped = a.error();
    a.render(verb, out);
  }
  return out;
}

}  // namespace orvik
