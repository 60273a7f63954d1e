// SPDX-License-Identifier: Apache-2.0
#include "clipboard/clipboard_backend.hpp"

#include <map>
#include <vector>

#include "capture/mutter_session.hpp"
#include "clipboard/mutter_clipboard.hpp"
#include "clipboard/wayland_clipboard.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/mutex.hpp"

namespace tolvex {

namespace {

struct ToolCommand {
  const char* name;
  std::vector<std::string> args;
};

const ToolCommand kWlPaste = {"wl-paste", {"--no-newline"}};
const ToolCommand kXclipOut = {"xclip", {"-selection", "clipboard", "-o"}};
const ToolCommand kXselOut = {"xsel", {"--clipboard", "--output"}};
const ToolCommand kWlCopy = {"wl-copy", {}};
const ToolCommand kXclipIn = {"xclip", {"-selection", "clipboard"}};
const ToolCommand kXselIn = {"xsel", {"--clipboard", "--input"}};

// Reading commands of a session, in the order they are preferred.
std::vector<const ToolCommand*> readCommands(ClipboardSession s) {
  if (s == ClipboardSession::Wayland) return {&kWlPaste, &kXclipOut, &kXselOut};
  return {&kXclipOut, &kXselOut};
}

// Writing commands of a session, in the order they are preferred; the text goes on
// standard input.
std::vector<const ToolCommand*> writeCommands(ClipboardSession s) {
  if (s == ClipboardSession::Wayland) return {&kWlCopy, &kXclipIn, &kXselIn};
  return {&kXclipIn, &kXselIn};
}

// A clipboard tool that hangs must not hold the polling worker (and so Stop) forever.
constexpr std::chrono::milliseconds kToolTimeout{5000};

}  // namespace

ToolClipboard::ToolClipboard(ProcessRunner& runner, ClipboardSession session) : runner_(runner), session_(session) {
  for (const ToolCommand* cmd : readCommands(session_)) {
    if (auto path = runner_.LookPath(cmd->name)) {
      toolPath_ = *path;
      tool_ = cmd->name;
      break;
    }
  }
}

std::string ToolClipboard::Read() {
  for (const ToolCommand* cmd : readCommands(session_)) {
    if (tool_ != cmd->name) continue;
    auto out = runner_.Run(toolPath_, cmd->args, "", kToolTimeout);
    if (!out.ok() || out->exitStatus != 0) return "";
    return std::move(out->stdoutText);
  }
  return "";
}

Error ToolClipboard::Write(const std::string& text) { return WriteWithTools(text, runner_, session_); }

Error WriteWithTools(const std::string& text, ProcessRunner& runner, ClipboardSession session) {
  for (const ToolCommand* cmd : writeCommands(session)) {
    auto path = runner.LookPath(cmd->name);
    if (!path) continue;
    auto out = runner.Run(*path, cmd->args, text, kToolTimeout);
    if (!out.ok()) return out.error();
    if (out->exitStatus != 0) return Errorf("{}: exit status {}", cmd->name, out->exitStatus);
    return Error{};
  }
  return Error{};
}

namespace {

ClipboardChoice x11Tools(ProcessRunner& runner, std::string why) {
  ClipboardChoice c;
  c.backend = std::make_unique<ToolClipboard>(runner, ClipboardSession::X11);
  std::string tool = c.backend->Name();
  c.logLine = why + (tool.empty() ? std::string(msg::Get(msg::kClipboardNoTool)) : msg::Format(msg::kClipboardX11, tool));
  return c;
}

// A backend shared by the monitors of one process.
class Shared : public ClipboardBackend {
 public:
  explicit Shared(std::shared_ptr<ClipboardBackend> b) : b_(std::move(b)) {}
  std::string Name() const override { return b_->Name(); }
  bool Wayland() const override { return b_->Wayland(); }
  std::string Read() override { return b_->Read(); }
  Error Write(const std::string& text) override { return b_->Write(text); }

 private:
  std::shared_ptr<ClipboardBackend> b_;
};

// On Wayland the selection lives only as long as its owner's connection. The console makes a
// monitor per gateway link, so the connection is kept for the whole process: the viewer's
// last text stays pasteable on the desktop across reconnections, as it does with the X tools'
// own background copies. Monitors hold their own reference, so the process's end frees it
// only after the last of them.
Result<std::shared_ptr<WaylandClipboard>> processWaylandClipboard(const std::string& socket) {
  static Mutex mu;
  static std::map<std::string, std::shared_ptr<WaylandClipboard>> open GUARDED_BY(mu);
  MutexLock lk(mu);
  auto it = open.find(socket);
  if (it != open.end()) return it->second;
  auto wl = WaylandClipboard::Open(socket);
  if (!wl.ok()) return wl.error();
  std::shared_ptr<WaylandClipboard> shared = std::move(*wl);
  open[socket] = shared;
  return shared;
}

// The same for GNOME: the offered text lives as long as the remote-desktop session.
Result<std::shared_ptr<MutterClipboard>> processMutterClipboard() {
  static Mutex mu;
  static std::shared_ptr<MutterClipboard> open GUARDED_BY(mu);
  MutexLock lk(mu);
  if (open) return open;
  auto m = MutterClipboard::Open();
  if (!m.ok()) return m.error();
  open = std::move(*m);
  return open;
}

}  // namespace

ClipboardChoice ChooseClipboardBackend(const std::string& wayland_display, ProcessRunner& runner) {
  if (wayland_display.empty()) return x11Tools(runner, "");
  auto wl = processWaylandClipboard(wayland_display);
  if (wl.ok()) {
    ClipboardChoice c;
    c.backend = std::make_unique<Shared>(std::move(*wl));
    c.logLine = msg::Format(msg::kClipboardWayland, wayland_display);
    return c;
  }
  if (!Is(wl.error(), ErrNoDataControl))
    return x11Tools(runner, msg::Format(msg::kClipboardWaylandUnreachable, wayland_display, wl.error().text()));
  // GNOME: mutter's remote-desktop API, in process.
  if (MutterSession::ProbeBus().usable) {
    auto m = processMutterClipboard();
    if (m.ok()) {
      ClipboardChoice c;
      c.backend = std::make_unique<Shared>(std::move(*m));
      c.logLine = "Pano: GNOME (mutter uzak masaüstü, " + wayland_display + ")";
      return c;
    }
    log::Printf("Pano: GNOME uzak masaüstü oturumu açılamadı: {}", m.error());
  }
  auto tools = std::make_unique<ToolClipboard>(runner, ClipboardSession::Wayland);
  std::string why = msg::Format(msg::kClipboardNoDataControl, wayland_display);
  if (!tools->Wayland()) return x11Tools(runner, why + std::string(msg::Get(msg::kClipboardNoWlClipboard)));
  ClipboardChoice c;
  c.backend = std::move(tools);
  c.logLine = why + std::string(msg::Get(msg::kClipboardWlTools));
  return c;
}

}  // namespace tolvex
