// SPDX-License-Identifier: Apache-2.0
// Where the clipboard monitor reads and writes the desktop's clipboard text.
//
// ClipboardBackend is the seam: ToolClipboard runs the command-line tools (wl-paste/wl-copy on
// a Wayland session, xclip/xsel on X11) through a ProcessRunner; WaylandClipboard
// (wayland_clipboard.hpp) speaks wlr-data-control in process. ChooseClipboardBackend picks
// one by the session. Thread-safety: Read and Write may be called from different threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/process.hpp"

namespace tolvex {

// Largest clipboard text that is read, reported or written (bytes of UTF-8).
inline constexpr size_t ClipboardMaxText = 1 << 20;

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // "wlr-data-control", "wl-paste", "xclip", "xsel", or "" when nothing can read the clipboard.
  virtual std::string Name() const = 0;
  // Whether this reads a Wayland compositor's clipboard.
  virtual bool Wayland() const = 0;
  // The clipboard text as it is, or "" when it cannot be read or holds no text.
  virtual std::string Read() = 0;
  // Puts text, unchanged, into the clipboard.
  virtual Error Write(const std::string& text) = 0;
};

// Which command-line tools a session uses: on Wayland wl-paste/wl-copy first, then the X
// tools (XWayland); on X11 only xclip and xsel, since wl-paste cannot reach an X clipboard.
enum class ClipboardSession { X11, Wayland };

class ToolClipboard : public ClipboardBackend {
 public:
  // Chooses the reading tool now through runner.LookPath; the writing tool is chosen anew at
  // each Write.
  ToolClipboard(ProcessRunner& runner, ClipboardSession session);
  std::string Name() const override { return tool_; }
  bool Wayland() const override { return tool_ == "wl-paste"; }
  std::string Read() override;
  Error Write(const std::string& text) override;

 private:
  ProcessRunner& runner_;
  ClipboardSession session_;
  std::string tool_, toolPath_;
};

// Writes text, unchanged, through the first writing tool of the session that is installed
// (chosen anew at each call). Succeeds without effect when none is; fails when the tool
// cannot be started or ends with a non-zero status.
Error WriteWithTools(const std::string& text, ProcessRunner& runner, ClipboardSession session);

struct ClipboardChoice {
  std::unique_ptr<ClipboardBackend> backend;
  std::string logLine;  // what NewClipboardMonitor logs about the choice
};

// wayland_display: the value of $WAYLAND_DISPLAY (empty when unset). Set, with a compositor
// that offers wlr-data-control: in process; set without it: wl-paste/wl-copy when installed,
// else the X tools; unset or unreachable: xclip, then xsel.
ClipboardChoice ChooseClipboardBackend(const std::string& wayland_display, ProcessRunner& runner);

}  // namespace tolvex
