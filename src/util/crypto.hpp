// SPDX-License-Identifier: Apache-2.0
// SHA-256 and secure random bytes (OpenSSL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tolvex {

// 32 raw digest bytes.
std::string Sha256(std::string_view data);
// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Incremental hashing for large files.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();  // finishes the hash

 private:
  void* ctx_;
};

// n bytes from the operating system's secure source; fails only if that source fails.
Result<std::string> SecureRandomBytes(size_t n);
// A uniform integer in [0, bound) from the secure source.
Result<uint64_t> SecureRandomBelow(uint64_t bound);

}  // namespace tolvex
