// Clipboard synchronisation with the desktop through command-line tools (wl-paste/wl-copy,
// xclip, xsel), run without a shell through a ProcessRunner.
//
// Lifecycle: the console makes a monitor with NewClipboardMonitor when it connects, calls
// Start, and Stop when it disconnects; a stopped monitor is not started again. While it
// runs, a polling worker reads the clipboard every 500 ms and hands each new non-empty
// text to the callback (on the worker; the next reading waits for it to return). The first
// reading after Start is never reported.
//
// Thread-safety: Start, Stop and SetClipboardText may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace tolvex {

// Polling interval of the monitor.
inline constexpr std::chrono::milliseconds ClipboardPollInterval{500};

class ClipboardMonitor {
 public:
  using ChangeFunc = std::function<void(const std::string& text)>;

  // Prefer NewClipboardMonitor. Chooses the reading tool through runner.LookPath.
  ClipboardMonitor(ChangeFunc onChange, ProcessRunner& runner, Clock& clock);
  // Stops and joins the polling worker.
  ~ClipboardMonitor();
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

  // Starts the polling worker when a reading tool was found; otherwise does nothing.
  // A second call does nothing.
  void Start();
  // Raises the stop signal and waits for the worker to end (from the callback itself it only
  // raises it); calling it again does nothing.
  void Stop();

  // The current clipboard text with white space stripped at both ends, or "" when it
  // cannot be read (no tool, tool failed, empty clipboard).
  std::string getClipboardText();

  // Records text as the last seen text (so the worker does not report it back), then
  // writes it with the free-standing SetClipboardText and returns that result.
  Error SetClipboardText(const std::string& text);

  // "wl-paste", "xclip", "xsel", or "" when none was found.
  const std::string& clipTool() const { return clipTool_; }
  bool isWayland() const { return isWayland_; }
  // The text last seen or set.
  std::string lastText();

 private:
  void poll(std::stop_token st);

  ChangeFunc onChange_;
  ProcessRunner& runner_;
  Clock& clock_;
  std::string clipToolPath_;  // full path of the reading tool
  std::string clipTool_;
  bool isWayland_ = false;

  std::mutex mu_;
  std::string lastText_;  // guarded by mu_

  std::mutex lifeMu_;     // keeps Start and Stop apart
  bool started_ = false;  // guarded by lifeMu_
  std::jthread worker_;   // guarded by lifeMu_
};

// A monitor with its reading tool chosen (wl-paste, then xclip, then xsel); not started.
std::unique_ptr<ClipboardMonitor> NewClipboardMonitor(ClipboardMonitor::ChangeFunc onChange,
                                                      ProcessRunner& runner = RealProcessRunner(),
                                                      Clock& clock = RealClock());

// Writes text, unchanged, into the desktop clipboard through the first of wl-copy, xclip,
// xsel found (chosen anew at each call). Succeeds without effect when none is installed;
// fails when the tool cannot be started or ends with a non-zero status.
Error SetClipboardText(const std::string& text, ProcessRunner& runner = RealProcessRunner());

}  // namespace tolvex
