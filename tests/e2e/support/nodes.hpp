// SPDX-License-Identifier: Apache-2.0
// Whole processes for the end-to-end tests: the development gateway on a free loopback
// port, a host agent running from its own folder (so its config.json is private) with HOME
// in a temporary folder, and a viewer node on the protocol built on GatewayConn.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "protocol/gateway_conn.hpp"

namespace tolvex::e2e {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Lines of a log file holding needle.
int CountInFile(const std::string& path, const std::string& needle);
// Waits (real time) until the file holds needle at least n times.
bool WaitForInFile(const std::string& path, const std::string& needle, int n = 1,
                   std::chrono::milliseconds timeout = 15s);

class Gateway {
 public:
  // Starts tolvex-gateway on 127.0.0.1:port with its certificate in stateDir.
  Gateway(int port, const std::string& stateDir, const std::string& logPath);
  bool ok() const { return ok_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The fingerprint the gateway logged at start.
  std::string Fingerprint() const;
  void Kill();  // SIGKILL: links end without a goodbye

 private:
  int port_;
  std::string log_;
  testing::Child child_;
  bool ok_ = false;
};

struct HostConfig {
  bool useTLS = true;
};

class HostProcess {
 public:
  // Copies tolvex-remote into a folder of its own; HOME gets a Downloads folder.
  explicit HostProcess(std::optional<HostConfig> cfg = std::nullopt);
  // Starts `tolvex-remote -mode host -name <id> -gateway <addr> extra...` on display.
  // env: further variables for the host (WAYLAND_DISPLAY ...). asSessionUser: run as the
  // test desktops' uid 65534 (when this process is root), owning its folder.
  void Start(const std::string& id, const std::string& gatewayAddr, const std::string& display,
             const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& env = {},
             bool asSessionUser = false);
  const std::string& logPath() const { return log_; }
  std::string configPath() const { return dir_.path() + "/bin/config.json"; }
  std::string downloads() const { return dir_.path() + "/home/Downloads/TolvexRemote"; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string exe() const { return dir_.path() + "/bin/tolvex-remote"; }
  testing::Child& child() { return child_; }
  bool WaitLog(const std::string& needle, int n = 1, std::chrono::milliseconds timeout = 15s) const {
    return WaitForInFile(log_, needle, n, timeout);
  }
  int CountLog(const std::string& needle) const { return CountInFile(log_, needle); }

 private:
  testing::TempDir dir_;
  std::string log_;
  testing::Child child_;
};

// A viewer speaking the protocol: connects to a host through the gateway and reads what the
// host sends. Screen images arrive as "data" messages carrying a screen DataFrame.
class Viewer {
 public:
  static std::unique_ptr<Viewer> Connect(const std::string& gatewayAddr, const std::string& hostID);
  GatewayConn& conn() { return *gc_; }
  const std::string& session() const { return session_; }
  // The next message of `type` (others skipped), or nullopt after timeout.
  std::optional<Msg> Next(const std::string& type, std::chrono::milliseconds timeout = 10s);
  // The next data frame of `kind`, or nullopt.
  std::optional<DataFrame> NextFrame(FrameType kind, std::chrono::milliseconds timeout = 10s);
  Error Send(Msg m);
  // A "data" message carrying df.
  Error SendData(const DataFrame& df);
  // A pointer move to (x, y) of the selected display.
  Error MovePointer(int64_t x, int64_t y);
  // Asks for display `index`; the host's "monitor_changed" answer, or nullopt.
  std::optional<Msg> SelectMonitor(int64_t index);

 private:
  std::shared_ptr<GatewayConn> gc_;
  std::string session_;
};

// Width and height of a JPEG decoded in full, or (-1, -1).
std::pair<int, int> DecodeJpegSize(const std::string& jpeg);
// The colour (R, G, B) at (x, y) of a JPEG picture; nullopt when it does not decode or the
// point lies outside.
std::optional<std::array<int, 3>> JpegColourAt(const std::string& jpeg, int x, int y);

}  // namespace tolvex::e2e
