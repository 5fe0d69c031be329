// BLAKE2s (RFC 7693), plain and keyed, as a hash object that HMAC can drive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace orvik::wg {

// The state of one BLAKE2s computation. Digest length 1..32 bytes and key 0..32 bytes are the
// caller's to keep (larger values are cut to 32). Wipes its key and state when destroyed.
class blake2s {
 public:
  static constexpr size_t blockSize = 64;

  explicit blake2s(size_t size = 32, std::span<const uint8_t> key = {});
  blake2s(const blake2s&) = default;
  blake2s& operator=(const blake2s&) = default;
  ~blake2s();

  // Never fails; returns data.size(). The last block, even a full one, stays buffered so that
  // Sum can compress it with the final flag.
  size_t Write(std::span<const uint8_t> data);
  // Returns `prefix` with the digest appended; the state is unchanged, so Write may continue.
  std::vector<uint8_t> Sum(std::span<const uint8_t> prefix = {}) const;
  // The digest into out[0..Size()), without allocating.
  void sumInto(uint8_t* out) const;
  // Back to the initial state for the same size and key.
  void Reset();
  size_t Size() const { return size; }
  size_t BlockSize() const { return blockSize; }

 private:
  void compress(const uint8_t* block, bool final, uint32_t out[8]) const;

  uint32_t h[8];
  uint64_t t;
  uint8_t buf[blockSize];
  size_t n;
  size_t size;
  uint8_t key[blockSize];
  size_t keyLen;
};

using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

// Unkeyed BLAKE2s-256 of the concatenation of `parts`.
Hash Blake2s256(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte digest (mac1).
Mac mac16(std::span<const uint8_t> key, std::span<const uint8_t> data);
// A fresh unkeyed BLAKE2s-256 hash object (Size 32, BlockSize 64).
blake2s newHash();

}  // namespace orvik::wg
