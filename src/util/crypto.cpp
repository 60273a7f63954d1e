// SPDX-License-Identifier: Apache-2.0
#include "util/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "util/codec.hpp"

namespace tolvex {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest failure ends the process instead of returning an error; len gives the digest size
  // written to md.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  // ctx_ is held as void* and cast back to EVP_MD_CTX* at every use; creation or init failure
  // aborts.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Hasher::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalises the context; the hex text is built from the len digest bytes written.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

Result<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  // For n == 0 the source is not called and an empty string is returned; n is narrowed to int for
  // RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("secure random source failed");
  }
  return out;
}

Result<uint64_t> SecureRandomBelow(uint64_t bound) {
  if (bound == 0) return Error::New("SecureRandomBelow: bound is zero");
  // Reject the top slice that would make small values more likely.
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    auto bytes = SecureRandomBytes(8);
    if (!bytes.ok()) return bytes.error();
    uint64_t v = 0;
    // The 8 bytes are read big-endian into one 64-bit value.
    for (unsigned char c : *bytes) v = v << 8 | c;
    if (v < limit) return v % bound;
  }
}

}  // namespace tolvex
