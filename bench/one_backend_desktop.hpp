// SPDX-License-Identifier: Apache-2.0
// One input back end alone on a private Xvfb, for the input benchmarks: the log silenced,
// DISPLAY set to the server, PATH narrowed to the one helper program ("xdotool", "xte"), or
// to nothing for "xtest", which is then the only in-process back end left on. PATH and the
// log come back when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "input/input_linux.hpp"
#include "input/xtest.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"
#include "util/log.hpp"

namespace tolvex::bench {

class OneBackendDesktop {
 public:
  explicit OneBackendDesktop(std::string backend)
      : backend_(std::move(backend)), prevSink_(log::SetSink([](const std::string&) {})), xvfb_(1920, 1080) {
    if (!xvfb_.ok()) return;
    xvfb_.Export();
    if (backend_ != "xtest") {
      std::filesystem::create_symlink("/usr/bin/" + backend_, dir_.path() + "/" + backend_);
    }
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~OneBackendDesktop() {
    if (xvfb_.ok()) setenv("PATH", oldPath_.c_str(), 1);
    log::SetSink(prevSink_);
  }
  OneBackendDesktop(const OneBackendDesktop&) = delete;
  OneBackendDesktop& operator=(const OneBackendDesktop&) = delete;

  // False when Xvfb did not start.
  bool ok() const { return xvfb_.ok(); }
  testing::Xvfb& xvfb() { return xvfb_; }
  // A controller on this desktop; XTEST is off unless it is the back end asked for.
  std::unique_ptr<InputController> NewController() const {
    InputEnv env;
    env.warningOut = [](std::string_view) {};
    if (backend_ != "xtest") {
      env.openXTest = []() -> Result<std::unique_ptr<XTestInjector>> { return Error::New("off"); };
    }
    return NewInputController(std::move(env));
  }

 private:
  const std::string backend_;
  log::Sink prevSink_;
  testing::Xvfb xvfb_;
  testing::TempDir dir_;
  std::string oldPath_;
};

}  // namespace tolvex::bench
