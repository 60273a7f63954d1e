// SPDX-License-Identifier: Apache-2.0
// The session D-Bus for the back ends that speak to the desktop over it (mutter's
// remote-desktop session, the desktop portal): the connection, and owners of sd-bus's
// messages and errors that free them on every way out of a call.
//
// Thread-safety: as sd-bus's own; a connection is used by one thread at a time.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tolvex {

struct BusMessage {
  sd_bus_message* m = nullptr;
  ~BusMessage() { sd_bus_message_unref(m); }
};

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // "what: " and the bus's error message, or else the errno text of r (negative).
  Error err(std::string_view what, int r) const;
};

// Connects to the bus at address (empty: $DBUS_SESSION_BUS_ADDRESS, else the user's bus);
// method calls on it time out after callTimeout. The caller owns the connection.
Result<sd_bus*> OpenSessionBus(const std::string& address, std::chrono::milliseconds callTimeout);

}  // namespace tolvex
