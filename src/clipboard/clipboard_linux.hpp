// SPDX-License-Identifier: Apache-2.0
// Clipboard synchronisation with the desktop, through a ClipboardBackend: wlr-data-control in
// process on wlroots compositors, else the command-line tools (wl-paste/wl-copy on other
// Wayland compositors, xclip or xsel on X11), run without a shell through a ProcessRunner.
//
// Lifecycle: the console makes a monitor with NewClipboardMonitor when it connects, calls
// Start, and Stop when it disconnects; a stopped monitor is not started again. While it
// runs, a polling worker reads the clipboard every 500 ms and hands each new non-empty
// text to the callback (on the worker; the next reading waits for it to return). The first
// reading after Start is never reported. Only UTF-8 text of at most ClipboardMaxText bytes is
// reported or written.
//
// Thread-safety: Start, Stop and SetClipboardText may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "clipboard/clipboard_backend.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/process.hpp"

namespace tolvex {

// Polling interval of the monitor.
inline constexpr std::chrono::milliseconds ClipboardPollInterval{500};

class ClipboardMonitor {
 public:
  using ChangeFunc = std::function<void(const std::string& text)>;

  // Prefer NewClipboardMonitor. Reads and writes through backend.
  ClipboardMonitor(ChangeFunc onChange, std::unique_ptr<ClipboardBackend> backend, Clock& clock);
  // Stops and joins the polling worker.
  ~ClipboardMonitor();
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

  // Starts the polling worker when the backend can read; otherwise does nothing.
  // A second call does nothing.
  void Start() EXCLUDES(lifeMu_);
  // Raises the stop signal and waits for the worker to end (from the callback itself it only
  // raises it); calling it again does nothing.
  void Stop() EXCLUDES(lifeMu_);

  // The current clipboard text with white space stripped at both ends, or "" when it
  // cannot be read (no tool, tool failed, empty clipboard) or is not UTF-8 text of at most
  // ClipboardMaxText bytes.
  std::string getClipboardText();

  // Records text as the last seen text (so the worker does not report it back, also when
  // the clipboard gives it back without its surrounding white space), then writes it through
  // the backend and returns that result. A text over ClipboardMaxText is refused.
  Error SetClipboardText(const std::string& text);

  // "wlr-data-control", "wl-paste", "xclip", "xsel", or "" when nothing can read.
  const std::string& clipTool() const { return clipTool_; }
  bool isWayland() const { return isWayland_; }
  // The text last seen or set.
  std::string lastText();

 private:
  void poll(std::stop_token st);

  ChangeFunc onChange_;
  std::unique_ptr<ClipboardBackend> backend_;
  Clock& clock_;
  std::string clipTool_;
  bool isWayland_ = false;

  Mutex mu_;
  std::string lastText_ GUARDED_BY(mu_);
  std::string lastRefused_ GUARDED_BY(mu_);  // logged once

  Mutex lifeMu_;     // keeps Start and Stop apart
  bool started_ GUARDED_BY(lifeMu_) = false;
  std::jthread worker_ GUARDED_BY(lifeMu_);
};

// A monitor whose backend ChooseClipboardBackend picked for this process's $WAYLAND_DISPLAY
// (the choice is logged once, and again when it changes); not started.
std::unique_ptr<ClipboardMonitor> NewClipboardMonitor(ClipboardMonitor::ChangeFunc onChange,
                                                      ProcessRunner& runner = RealProcessRunner(),
                                                      Clock& clock = RealClock());
// A monitor on the given backend; not started.
std::unique_ptr<ClipboardMonitor> NewClipboardMonitor(ClipboardMonitor::ChangeFunc onChange,
                                                      std::unique_ptr<ClipboardBackend> backend,
                                                      Clock& clock = RealClock());

// Writes text, unchanged, into the desktop clipboard through the first writing tool of this
// session found (wl-copy, xclip, xsel with $WAYLAND_DISPLAY set; xclip, xsel without), chosen
// anew at each call. Succeeds without effect when none is installed; fails when the tool
// cannot be started or ends with a non-zero status.
Error SetClipboardText(const std::string& text, ProcessRunner& runner = RealProcessRunner());

}  // namespace tolvex
