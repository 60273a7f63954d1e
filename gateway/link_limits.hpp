// SPDX-License-Identifier: Apache-2.0
// Caps on links that have not yet had their "hello" accepted: a few per source address
// and a bound in total, so idle or half-open connections cannot crowd out real nodes.
// A link holds a Slot from accept until its hello is accepted or it ends.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/mutex.hpp"

namespace tolvex::gateway {

class PreHelloLimiter : public std::enable_shared_from_this<PreHelloLimiter> {
 public:
  struct Limits {
    size_t perAddress = 32;
    size_t total = 512;
  };

  // Frees its place when destroyed or Release()d.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<PreHelloLimiter> owner, std::string addr) : owner_(std::move(owner)), addr_(std::move(addr)) {}
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = std::move(o.owner_);
        addr_ = std::move(o.addr_);
      }
      return *this;
    }
    ~Slot() { Release(); }
    void Release();
    // Counts the link under another address from now on (its real one, from a PROXY
    // header); false when that address has no place left (the slot is then released).
    bool MoveTo(const std::string& addr);
    bool held() const { return owner_ != nullptr; }

   private:
    std::shared_ptr<PreHelloLimiter> owner_;
    std::string addr_;
  };

  explicit PreHelloLimiter(Limits limits) : limits_(limits) {}

  // A place for a new link from `addr` (the address without port), or nothing when a cap is reached.
  std::optional<Slot> TryAcquire(const std::string& addr) EXCLUDES(mu_);
  // The same past the total (the caller makes room by closing another link without hello);
  // the cap per address still holds.
  std::optional<Slot> AcquireOverTotal(const std::string& addr) EXCLUDES(mu_);
  size_t total();
  size_t from(const std::string& addr);

 private:
  void release(const std::string& addr);

  const Limits limits_;
  Mutex mu_;
  std::map<std::string, size_t> perAddress_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
};

// The key a rule keys an address by: an IPv4 address as it is, an IPv6 address by its
// /64 prefix (one machine commonly holds a whole /64). `addr` may carry a port
// ("1.2.3.4:5", "[::1]:5").
std::string AddressKey(const std::string& addr);

}  // namespace tolvex::gateway
