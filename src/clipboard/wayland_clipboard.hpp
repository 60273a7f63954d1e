// SPDX-License-Identifier: Apache-2.0
// WaylandClipboard: the clipboard of a wlroots compositor (sway, Hyprland, river, Wayfire,
// labwc ...) through zwlr_data_control_manager_v1, in process.
//
// It keeps its own connection to the compositor and one event thread, woken through an
// eventfd, that follows the selection and serves the compositor's requests for the text this
// backend owns: each request's pipe is written without blocking, at most
// ClipboardMaxText bytes, and given up after a deadline, so a client that never reads cannot
// hold anything. Read receives the current selection's text (text/plain;charset=utf-8,
// UTF8_STRING or text/plain) through a pipe with a deadline and a size cap, and remembers it
// until the selection changes; while this backend owns the selection it answers from its own
// copy. A broken connection makes calls fail; a later call connects again.
// Thread-safety: Read and Write may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clipboard/clipboard_backend.hpp"
#include "util/mutex.hpp"

namespace tolvex {

// The compositor answers but offers no wlr-data-control.
inline const Error ErrNoDataControl = Error::New("wayland: the compositor offers no data-control (clipboard)");

class WaylandClipboard : public ClipboardBackend {
 public:
  // Connects to socket (a name under $XDG_RUNTIME_DIR or an absolute path; empty means
  // $WAYLAND_DISPLAY) and takes in the current selection. Fails with ErrNoDataControl when
  // the compositor lacks the protocol, with the reason when it cannot be reached.
  static Result<std::unique_ptr<WaylandClipboard>> Open(const std::string& socket);
  ~WaylandClipboard() override;
  WaylandClipboard(const WaylandClipboard&) = delete;
  WaylandClipboard& operator=(const WaylandClipboard&) = delete;

  std::string Name() const override { return "wlr-data-control"; }
  bool Wayland() const override { return true; }
  std::string Read() override EXCLUDES(mu_);
  Error Write(const std::string& text) override EXCLUDES(mu_);

  struct Conn;

 private:
  WaylandClipboard(std::string socket, std::unique_ptr<Conn> conn);
  // The live connection, made anew when the old one broke (at most every kRetry).
  Conn* conn() REQUIRES(mu_);

  const std::string socket_;
  Mutex mu_;  // serialises callers
  std::unique_ptr<Conn> conn_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastTry_ GUARDED_BY(mu_);
};

}  // namespace tolvex
