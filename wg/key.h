// Secret 32-byte values (private keys, chaining keys, AEAD keys, shared secrets) that wipe
// themselves when they go out of scope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/secret.h"

namespace orvik::wg {

class Key {
 public:
  static constexpr size_t size = 32;

  Key() : b_{} {}
  explicit Key(std::span<const uint8_t, size> bytes) { std::copy(bytes.begin(), bytes.end(), b_.begin()); }
  Key(const Key& o) : b_(o.b_) {}
  Key& operator=(const Key& o) {
    b_ = o.b_;
    return *this;
  }
  ~Key() { wipe(b_.data(), b_.size()); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  std::span<uint8_t, size> bytes() { return b_; }
  std::span<const uint8_t, size> bytes() const { return b_; }
  bool isZero() const {
    uint8_t acc = 0;
    for (uint8_t v : b_) acc |= v;
    return acc == 0;
  }
  // Constant time.
  friend bool operator==(const Key& a, const Key& b) { return constantTimeEqual(a.b_, b.b_); }

 private:
  std::array<uint8_t, size> b_;
};

// Public values are not secret: a plain array.
using PublicKey = std::array<uint8_t, 32>;

}  // namespace orvik::wg
