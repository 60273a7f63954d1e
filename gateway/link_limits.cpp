// SPDX-License-Identifier: Apache-2.0
#include "link_limits.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace tolvex::gateway {

// Resetting owner_ makes a second call, or the destructor after Release(), do nothing.
void PreHelloLimiter::Slot::Release() {
  if (!owner_) return;
  owner_->release(addr_);
  owner_.reset();
}

bool PreHelloLimiter::Slot::MoveTo(const std::string& addr) {
  if (!owner_) return false;
  if (addr == addr_) return true;
  // The new place is taken before the old one is freed, over the total cap, because the old slot
  // still counts toward the total until then; if it fails, the old place is released too and the
  // slot ends empty.
  auto fresh = owner_->AcquireOverTotal(addr);
  Release();
  if (!fresh) return false;
  *this = std::move(*fresh);
  return true;
}

std::optional<PreHelloLimiter::Slot> PreHelloLimiter::TryAcquire(const std::string& addr) {
  MutexLock lock(mu_);
  size_t& n = perAddress_[addr];
  // operator[] inserts a zero count for an unseen address, so a refusal erases it again to keep
  // only held addresses in the map.
  if (total_ >= limits_.total || n >= limits_.perAddress) {
    if (n == 0) perAddress_.erase(addr);
    return std::nullopt;
  }
  ++n;
  ++total_;
  return Slot(shared_from_this(), addr);
}

std::optional<PreHelloLimiter::Slot> PreHelloLimiter::AcquireOverTotal(const std::string& addr) {
  MutexLock lock(mu_);
  size_t& n = perAddress_[addr];
  if (n >= limits_.perAddress) return std::nullopt;
  ++n;
  ++total_;
  return Slot(shared_from_this(), addr);
}

void PreHelloLimiter::release(const std::string& addr) {
  MutexLock lock(mu_);
  auto it = perAddress_.find(addr);
  if (it == perAddress_.end()) return;
  if (--it->second == 0) perAddress_.erase(it);
  --total_;
}

size_t PreHelloLimiter::total() {
  MutexLock lock(mu_);
  return total_;
}

size_t PreHelloLimiter::from(const std::string& addr) {
  MutexLock lock(mu_);
  auto it = perAddress_.find(addr);
  return it == perAddress_.end() ? 0 : it->second;
}

std::string AddressKey(const std::string& addr) {
  std::string host = addr;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    host = host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  // Text that is no IP address is its own key.
  if (ec) return host;
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // "[2001:db8::1]:5" becomes "2001:db8::/64".
    for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return ip.to_string();
}

}  // namespace tolvex::gateway
