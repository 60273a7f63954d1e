// SPDX-License-Identifier: Apache-2.0
#include "capture/session_bus.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tolvex {

Error BusError::err(std::string_view what, int r) const {
  // The bus's own error is preferred, using its message or else its name when the message is null.
  // Only without one does the errno text apply.
  if (sd_bus_error_is_set(&e)) return Errorf("{}: {}", what, e.message ? e.message : e.name);
  // sd-bus returns negative errno values, so r is negated for strerror.
  return Errorf("{}: {}", what, std::strerror(-r));
}

Result<sd_bus*> OpenSessionBus(const std::string& address, std::chrono::milliseconds callTimeout) {
  std::string addr = address;
  // An explicit address wins, then the environment variable. Only when both are empty is
  // sd_bus_open_user used.
  if (addr.empty()) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env) addr = env;
  }
  sd_bus* b = nullptr;
  int r = 0;
  if (addr.empty()) {
    if ((r = sd_bus_open_user(&b)) < 0) return Errorf("oturum veri yoluna (D-Bus) bağlanılamadı: {}", std::strerror(-r));
  } else {
    if ((r = sd_bus_new(&b)) < 0) return Errorf("sd_bus_new: {}", std::strerror(-r));
    // The chain stops at the first failing call, leaving its negative code in r for the message.
    // The half-built bus is released first.
    if ((r = sd_bus_set_address(b, addr.c_str())) < 0 || (r = sd_bus_set_bus_client(b, 1)) < 0 ||
        (r = sd_bus_start(b)) < 0) {
      sd_bus_unref(b);
      return Errorf("oturum veri yoluna (D-Bus) bağlanılamadı ({}): {}", addr, std::strerror(-r));
    }
  }
  // sd-bus takes the timeout in microseconds, so milliseconds are multiplied by 1000.
  sd_bus_set_method_call_timeout(b, static_cast<uint64_t>(callTimeout.count()) * 1000u);
  return b;
}

}  // namespace tolvex
