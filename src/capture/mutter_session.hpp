// SPDX-License-Identifier: Apache-2.0
// MutterSession: one remote-desktop session with GNOME's compositor through its own D-Bus
// API (org.gnome.Mutter.RemoteDesktop and ScreenCast), which asks nobody for consent.
//
// Start() opens a private connection to the session bus, checks the API's versions, reads
// the monitor layout (org.gnome.Mutter.DisplayConfig), creates a remote-desktop session
// with a screen-cast session inside it, records every monitor (cursor drawn in) and starts
// it; it returns once every monitor's PipeWire node is known. mutter ends the session and
// its streams when this connection goes, so one session owns one connection.
// Input goes through the Notify* methods; mutter makes its input devices at the first
// event and drops keys sent just after, so Start() sends a harmless event and waits.
// The clipboard goes through EnableClipboard, SetSelection/SelectionTransfer/SelectionWrite
// (text to the desktop) and SelectionOwnerChanged/SelectionRead (text from it).
//
// Thread-safety: every method may be called from any thread. One thread of its own
// dispatches the bus's signals (stream added, session closed, monitors changed); calls
// on the bus are serialised on one lock. Every wait for mutter has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/display.hpp"
#include "util/error.hpp"

namespace tolvex {

// One monitor of the desktop as mutter lays it out.
struct MutterMonitor {
  std::string connector;  // "Meta-0", "HDMI-1" ...
  Rect bounds;            // logical position and size in the desktop
  bool primary = false;
  bool operator==(const MutterMonitor&) const = default;
};

class MutterSession {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{3000};
  static constexpr std::chrono::milliseconds kStartTimeout{5000};

  // What the session bus offers, for choosing a back end.
  struct Probe {
    bool offered = false;  // the RemoteDesktop and ScreenCast names are on the bus
    bool usable = false;   // versions and device types are as needed
    int screenCastVersion = 0, remoteDesktopVersion = 0;
    uint32_t deviceTypes = 0;
    Error error;  // why it is not usable
  };
  // bus: a D-Bus address; empty means $DBUS_SESSION_BUS_ADDRESS.
  static Probe ProbeBus(const std::string& bus = "");

  struct Options {
    std::string bus;  // as for ProbeBus
    // Record every monitor (capture). Without it the session serves input and clipboard.
    bool screenCast = true;
    // Take part in the desktop's clipboard (text only).
    bool clipboard = false;
    // Called (on the bus thread) when mutter's monitor layout changed or the session ended.
    std::function<void()> onLayoutChanged;
    std::function<void()> onClosed;
  };
  static Result<std::unique_ptr<MutterSession>> Start(Options opts);
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // Monitors in the order of their streams, primary first, as laid out when the session
  // started.
  const std::vector<MutterMonitor>& monitors() const;
  // The PipeWire node of monitor i's stream.
  uint32_t nodeID(size_t i) const;
  // Why the session is over (mutter closed it, the bus went); empty while it runs.
  Error lost() const;
  // Ends the session; mutter then reports it closed (lost() says so).
  Error Stop();
  // The layout mutter reports now (a fresh call).
  Result<std::vector<MutterMonitor>> CurrentLayout();

  // Input. Positions are in the desktop's coordinates; the monitor under them gets the
  // event, and a position outside every monitor goes to the nearest edge of the nearest.
  Error PointerMove(double x, double y);
  Error PointerButton(int32_t linux_button, bool down);
  Error PointerAxisDiscrete(uint32_t axis, int32_t steps);  // axis 0 vertical, steps > 0 down
  Error KeyboardKeycode(uint32_t linux_code, bool down);
  Error KeyboardKeysym(uint32_t keysym, bool down);

  // Clipboard (Options::clipboard). Offers text as the desktop's clipboard; pasting clients
  // get it through this session's bus thread.
  Error SetClipboardText(const std::string& text);
  // The clipboard's text: read anew from its owner after the desktop reported a new owner,
  // otherwise what was read or set last. At most max_bytes; each read at most 3 s.
  Result<std::string> ClipboardText(size_t max_bytes);

  struct State;

 private:
  explicit MutterSession(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace tolvex
