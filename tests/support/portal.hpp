// SPDX-License-Identifier: Apache-2.0
// A private wlroots desktop with the real desktop portal, for the portal capture tests: on
// a PipeWireSession (bus, pipewire, wireplumber as uid 65534) a headless sway with one
// output HEADLESS-1 of one solid colour, Debian's xdg-desktop-portal-wlr configured to
// share that output without asking (chooser_type=none), xdg-permission-store (where the
// portal keeps restore tokens) and xdg-desktop-portal itself with XDG_CURRENT_DESKTOP=sway.
// A small clock window (foot, 160x60 at the top-left corner, redrawn every 200 ms; unless
// Options::clock is false) keeps the
// screen changing as a desktop's clock does: xdg-desktop-portal-wlr copies the screen only
// when it changed since its last copy (for any session), so on a still screen a second
// session would get no first picture. The rest of the output shows the background colour.
//
// Two relays (tests/support/wayland_relay.py) stand between sway and its clients:
//  - the portal back end's relay adds a DMA-BUF line to screencopy offers, without which
//    xdg-desktop-portal-wlr 0.7 refuses a compositor that has no GPU (the pictures still
//    travel in shared memory);
//  - agentSocket() hides sway's screencopy, so that the agent, like on a desktop that
//    keeps its capture protocol to itself, goes through the portal.
// The portal serves only callers of its own uid (it reads /proc/PID/root): run the agent's
// side as the session's user (RunAsSessionUser, or a process started with Start()).
// Stopped on destruction.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/gnome.hpp"

namespace tolvex::testing {

class WlrPortal : public PipeWireSession {
 public:
  struct Options {
    int width = 640, height = 480;
    std::string background = "#20c040";
    bool clock = true;  // false: nothing on the screen moves
  };
  WlrPortal() : WlrPortal(Options{}) {}
  explicit WlrPortal(const Options& opts);
  ~WlrPortal();

  // sway's own socket, and the relay's that hides screencopy (absolute paths).
  const std::string& swaySocket() const { return swaySocket_; }
  const std::string& agentSocket() const { return agentSocket_; }
  // ClientEnv() with WAYLAND_DISPLAY = agentSocket() and the desktop's name.
  std::map<std::string, std::string> AgentEnv() const;
  // Logs of the portal back end and of the portal.
  std::string backendLog() const;
  std::string portalLog() const;
  // How many screencasts the back end started from a restore token's data.
  int Restores() const;
  // Runs swaymsg with these arguments against this sway; its exit status.
  int SwayMsg(const std::vector<std::string>& args);

 private:
  bool waitForName(const std::string& name, Child& owner, const std::string& log);
  std::string swaySocket_, swayIpc_, agentSocket_;
  Child sway_, clock_, relay_, agentRelay_, backend_, store_, portal_;
};

}  // namespace tolvex::testing
