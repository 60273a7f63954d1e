// SPDX-License-Identifier: Apache-2.0
// MutterClipboard: the clipboard of a GNOME (mutter) Wayland session through mutter's
// remote-desktop API, in process, without a helper program and without a window of ours.
//
// It holds a remote-desktop session of its own (no screen cast, no input) with the
// clipboard enabled. Write offers the text as the desktop's clipboard until another client
// takes it; Read returns the text another client put there (read when the desktop reports a
// new owner). A session that mutter ended is made anew at the next call (at most once a
// second). Thread-safety: Read and Write may be called from different threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clipboard/clipboard_backend.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class MutterSession;

class MutterClipboard : public ClipboardBackend {
 public:
  // bus: the session bus's address; empty means $DBUS_SESSION_BUS_ADDRESS. Fails when
  // mutter's API is not there or the session cannot start.
  static Result<std::unique_ptr<MutterClipboard>> Open(const std::string& bus = "");
  ~MutterClipboard() override;

  std::string Name() const override { return "mutter"; }
  bool Wayland() const override { return true; }
  std::string Read() override EXCLUDES(mu_);
  Error Write(const std::string& text) override EXCLUDES(mu_);

 private:
  explicit MutterClipboard(std::string bus) : bus_(std::move(bus)) {}
  Result<std::shared_ptr<MutterSession>> session() EXCLUDES(mu_);

  std::string bus_;
  Mutex mu_;
  std::shared_ptr<MutterSession> session_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastTry_ GUARDED_BY(mu_){};
};

}  // namespace tolvex
