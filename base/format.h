// The one formatting helper for the system's quoted message formats.
//
//   %v  a value in its default form (strings as they are, numbers in decimal, errors as their text)
//   %s  a string          %d  a decimal integer
//   %x  bytes (or an integer) as lower-case hexadecimal
//   %w  an error, whose text ends the result; errorf() then wraps that error
//   %%  a percent sign
//
// Formats are written exactly as the system defines them, so a message stays greppable. A verb
// without a matching argument renders as "%!v(MISSING)"; surplus arguments are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace orvik {

class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Bytes, Err };

  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), str_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FmtArg(I i) : kind_(Kind::Int), i_(static_cast<int64_t>(i)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FmtArg(I u) : kind_(Kind::Uint), u_(static_cast<uint64_t>(u)) {}
  template <class E>
    requires std::is_enum_v<E>
  FmtArg(E e) : FmtArg(static_cast<std::underlying_type_t<E>>(e)) {}
  FmtArg(double d) : kind_(Kind::Float), d_(d) {}
  FmtArg(std::span<const uint8_t> b) : kind_(Kind::Bytes), bytes_(b) {}
  FmtArg(const std::vector<uint8_t>& b) : kind_(Kind::Bytes), bytes_(b) {}
  template <size_t N>
  FmtArg(const std::array<uint8_t, N>& b) : kind_(Kind::Bytes), bytes_(b) {}
  FmtArg(const Error& e) : kind_(Kind::Err), str_(e.text()), err_(&e) {}

  Kind kind() const { return kind_; }
  const Error* error() const { return err_; }
  void render(char verb, std::string& out) const;

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::span<const uint8_t> bytes_;
  const Error* err_ = nullptr;
};

// Renders `fmt`; returns the text and, through `wrapped`, the error consumed by the first %w.
std::string formatArgs(std::string_view fmt, std::span<const FmtArg> args, const Error** wrapped = nullptr);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return formatArgs(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// An Error with the formatted text; with a %w verb it wraps that argument, so is() finds it.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  const Error* inner = nullptr;
  std::string text = formatArgs(fmt, std::span<const FmtArg>(list, sizeof...(A)), &inner);
  return inner ? Error::wrap(std::move(text), *inner) : Error(std::move(text));
}

}  // namespace orvik
