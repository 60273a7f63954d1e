// SPDX-License-Identifier: Apache-2.0
#include "e2e/support/nodes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "support/unprivileged.hpp"

namespace tolvex::e2e {

// Asks the kernel for a port by binding a loopback socket to port 0, reads the chosen port back
// with getsockname, and returns -1 when either call fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  // Closing the socket releases the port, so the gateway started next can bind it.
  close(fd);
  return port;
}

// Counts matching lines, not occurrences: a line holding needle twice adds one.
int CountInFile(const std::string& path, const std::string& needle) {
  std::istringstream in(testing::ReadFile(path));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// Each poll rereads the whole file, so lines the process writes after this call still count toward
// n.
bool WaitForInFile(const std::string& path, const std::string& needle, int n, std::chrono::milliseconds timeout) {
  return testing::WaitUntil([&] { return CountInFile(path, needle) >= n; }, timeout);
}

// ---------------------------------------------------------------------------------------------

Gateway::Gateway(int port, const std::string& stateDir, const std::string& logPath) : port_(port), log_(logPath) {
  // The gateway's stderr becomes the log that ok_ and Fingerprint read.
  testing::Child::Options o;
  o.stderrPath = logPath;
  child_ = testing::Child({TOLVEX_GATEWAY_EXE, "-listen", addr(), "-state", stateDir, "-allow-passwordless-viewers",
                              "-allow-passwordless-hosts"}, o);
  // ok_ turns true only if the fingerprint line appears within 15 s, which marks the gateway as
  // started.
  ok_ = WaitForInFile(log_, "TLS fingerprint: ", 1, 15s);
}

std::string Gateway::Fingerprint() const {
  std::istringstream in(testing::ReadFile(log_));
  for (std::string line; std::getline(in, line);) {
    auto p = line.find("TLS fingerprint: ");
    // 17 is the length of "TLS fingerprint: ", so the rest of the first matching line is returned.
    if (p != std::string::npos) return line.substr(p + 17);
  }
  return "";
}

void Gateway::Kill() {
  // The wait reaps the killed gateway, for up to 5 s.
  child_.Signal(SIGKILL);
  child_.Wait(5s);
}

// ---------------------------------------------------------------------------------------------

HostProcess::HostProcess(std::optional<HostConfig> cfg) {
  // bin holds the copied executable and its config.json; home/Downloads gives the host's HOME a
  // downloads folder.
  std::filesystem::create_directories(dir_.path() + "/bin");
  std::filesystem::create_directories(dir_.path() + "/home/Downloads");
  std::filesystem::copy_file(TOLVEX_REMOTE_EXE, exe());
  std::filesystem::permissions(exe(), std::filesystem::perms::owner_all);
  if (cfg) {
    // The config path points at bin/config.json only for this Save, then is reset, so later config
    // calls in the test process are not redirected.
    SetConfigPathForTesting(configPath());
    Config c = DefaultConfig();
    c.UseTLS = cfg->useTLS;
    (void)c.Save();
    SetConfigPathForTesting("");
  }
  log_ = dir_.path() + "/host.log";
}

void HostProcess::Start(const std::string& id, const std::string& gatewayAddr, const std::string& display,
                        const std::vector<std::string>& extra, const std::map<std::string, std::string>& env,
                        bool asSessionUser) {
  std::vector<std::string> argv = {exe(), "-mode", "host", "-name", id, "-gateway", gatewayAddr};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // This runs only when the test is root: the folder is opened to 0755 and handed to uid 65534, so
  // the unprivileged host can run its copy and write its config and log.
  if (asSessionUser && getuid() == 0) {
    chmod(dir_.path().c_str(), 0755);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      // lchown changes symlinks themselves rather than their targets; the first failure ends the
      // loop.
      if (lchown(e.path().c_str(), 65534, 65534) != 0) break;
    }
    // If the folder itself cannot be handed over, Start returns without launching, and child_
    // stays as it was.
    if (chown(dir_.path().c_str(), 65534, 65534) != 0) return;
    argv = testing::AsUnprivileged(argv);
  }
  testing::Child::Options o;
  // HOME and DISPLAY are set first so entries in env override them.
  o.env["HOME"] = home();
  o.env["DISPLAY"] = display;
  for (const auto& [k, v] : env) o.env[k] = v;
  o.stdoutPath = dir_.path() + "/host.out";
  // The host's stderr is host.log, the file CountLog and WaitLog search; stdout goes to host.out.
  o.stderrPath = log_;
  child_ = testing::Child(argv, o);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Viewer> Viewer::Connect(const std::string& gatewayAddr, const std::string& hostID) {
  // The static counter makes each viewer's name unique within the test process, for example
  // "e2e-viewer-<pid>-1", then "-2".
  static std::atomic<int> n{0};
  auto gc = NewGatewayConn(gatewayAddr, "client", "e2e-viewer-" + std::to_string(getpid()) + "-" + std::to_string(++n));
  if (!gc.ok()) return nullptr;
  auto v = std::make_unique<Viewer>();
  v->gc_ = *gc;
  Msg req;
  req.Type = "connect";
  req.Target = hostID;
  if (!v->gc_->WriteMsg(req).ok()) return nullptr;
  // The host's "connect" reply carries the session ID, which is set on the connection before the
  // viewer is returned.
  auto reply = v->Next("connect");
  if (!reply) return nullptr;
  v->session_ = reply->SessionID;
  v->gc_->SetSession(v->session_);
  return v;
}

// Each read gets only the time left as its timeout, so skipped messages never stretch the total
// wait; any read error ends it with nullopt.
std::optional<Msg> Viewer::Next(const std::string& type, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return std::nullopt;
    gc_->SetReadTimeout(left);
    auto m = gc_->ReadMsg();
    if (!m.ok()) return std::nullopt;
    if (m->Type == type) return *m;
  }
}

std::optional<DataFrame> Viewer::NextFrame(FrameType kind, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Converted to milliseconds for Next. Data frames of another kind, or payloads that fail to
    // decode, are skipped until the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = Next("data", left);
    if (!m) return std::nullopt;
    auto df = DecodeDataFrame(m->PayloadB64);
    if (df.ok() && df->Type == kind) return *df;
  }
}

Error Viewer::Send(Msg m) {
  // Only messages without a session get the viewer's own; one that already names a session keeps
  // it.
  if (m.SessionID.empty()) m.SessionID = session_;
  return gc_->WriteMsg(m);
}

Error Viewer::SendData(const DataFrame& df) {
  auto payload = EncodeDataFrame(df);
  if (!payload.ok()) return payload.error();
  Msg m = TypedMsg("data");
  m.PayloadB64 = std::move(*payload);
  return Send(std::move(m));
}

Error Viewer::MovePointer(int64_t x, int64_t y) {
  DataFrame move;
  move.Type = FrameTypeMouse;
  move.MouseX = x;
  move.MouseY = y;
  return SendData(move);
}

std::optional<Msg> Viewer::SelectMonitor(int64_t index) {
  Msg sel = TypedMsg("select_monitor");
  sel.MonitorIndex = index;
  if (!Send(std::move(sel)).ok()) return std::nullopt;
  return Next("monitor_changed");
}

// The whole picture is decoded into a BGRX buffer of 4 bytes per pixel, so a JPEG whose header
// reads but whose data fails still yields (-1, -1).
std::pair<int, int> DecodeJpegSize(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = -1, hh = -1, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, src, jpeg.size(), &w, &hh, &sub, &cs) == 0) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * hh * 4);
    if (tjDecompress2(h, src, jpeg.size(), px.data(), w, 0, hh, TJPF_BGRX, 0) != 0) w = hh = -1;
  } else {
    w = hh = -1;
  }
  tjDestroy(h);
  return {w, hh};
}

std::optional<std::array<int, 3>> JpegColourAt(const std::string& jpeg, int x, int y) {
  tjhandle h = tjInitDecompress();
  int w = -1, hh = -1, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  std::optional<std::array<int, 3>> out;
  // The point is checked against the header's size before width × height × 3 RGB bytes are
  // allocated.
  if (tjDecompressHeader3(h, src, jpeg.size(), &w, &hh, &sub, &cs) == 0 && x >= 0 && y >= 0 && x < w && y < hh) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * hh * 3);
    if (tjDecompress2(h, src, jpeg.size(), px.data(), w, 0, hh, TJPF_RGB, 0) == 0) {
      // Rows are w pixels of 3 bytes each: in a 640-wide picture, (320, 240) starts at (240 × 640
      // + 320) × 3 = 461760.
      const unsigned char* p = px.data() + (static_cast<size_t>(y) * w + x) * 3;
      out = std::array<int, 3>{p[0], p[1], p[2]};
    }
  }
  tjDestroy(h);
  return out;
}

}  // namespace tolvex::e2e
