// SPDX-License-Identifier: Apache-2.0
// Recording doubles for the input controller's seams: uinput system calls, helper
// programs, the clock of the settle waits and the display list. Used by the unit tests.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/display.hpp"
#include "input/uinput.hpp"
#include "input/xtest.hpp"
#include "protocol/data_frame.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace tolvex::testing {

// A pointer frame as the viewer sends it.
inline DataFrame Mouse(int64_t action, int64_t x, int64_t y, int64_t btn = 0) {
  DataFrame df;
  df.Type = FrameTypeMouse;
  df.MouseAction = action;
  df.MouseX = x;
  df.MouseY = y;
  df.MouseBtn = btn;
  return df;
}

// A key frame as the viewer sends it (action 1: down, 0: up).
inline DataFrame Key(int64_t code, int64_t action) {
  DataFrame df;
  df.Type = FrameTypeKeyboard;
  df.KeyCode = code;
  df.KeyAction = action;
  return df;
}

// A key frame with its character and Shift state, as the page sends typed text.
inline DataFrame TextKey(int64_t code, const std::string& ch, bool down, bool shift = false) {
  DataFrame df = Key(code, down ? 1 : 0);
  df.KeyChar = ch;
  df.KeyShift = shift;
  return df;
}

// Records every uinput system call. Descriptors are handed out from 10 upwards; a call
// fails when a test arms a failure for it.
class RecordingSys : public UinputSys {
 public:
  struct Call {
    std::string op;  // "open", "ioctl", "ioctl_data", "write", "close"
    int fd = -1;
    unsigned long request = 0;
    unsigned long value = 0;
    std::vector<uint8_t> bytes;  // record or event bytes
  };

  std::vector<Call> calls;
  int openErrno = 0;          // every open fails with this errno when set
  int opensLeftOk = -1;      // after this many successful opens, opens fail with EACCES
  // ioctl (request, value) pairs that fail with EPERM; value ~0UL matches any value.
  std::set<std::pair<unsigned long, unsigned long>> failingIoctls;
  int writesLeftOk = -1;     // after this many successful writes, writes fail with EIO
  int nextFd = 10;

  Result<int> Open(const std::string& path) override {
    calls.push_back({"open", -1, 0, 0, std::vector<uint8_t>(path.begin(), path.end())});
    if (openErrno) return Error::New(std::strerror(openErrno));
    if (opensLeftOk == 0) return Error::New(std::strerror(EACCES));
    if (opensLeftOk > 0) --opensLeftOk;
    return nextFd++;
  }
  Error Ioctl(int fd, unsigned long request, unsigned long value) override {
    calls.push_back({"ioctl", fd, request, value, {}});
    if (failingIoctls.count({request, value}) || failingIoctls.count({request, ~0UL})) {
      return Error::New(std::strerror(EPERM));
    }
    return {};
  }
  Error IoctlData(int fd, unsigned long request, const void* record, size_t size) override {
    auto p = static_cast<const uint8_t*>(record);
    calls.push_back({"ioctl_data", fd, request, 0, std::vector<uint8_t>(p, p + size)});
    if (failingIoctls.count({request, ~0UL})) return Error::New(std::strerror(EPERM));
    return {};
  }
  Error Write(int fd, const void* data, size_t size) override {
    auto p = static_cast<const uint8_t*>(data);
    calls.push_back({"write", fd, 0, 0, std::vector<uint8_t>(p, p + size)});
    if (writesLeftOk == 0) return Error::New(std::strerror(EIO));
    if (writesLeftOk > 0) --writesLeftOk;
    return {};
  }
  Error Close(int fd) override {
    calls.push_back({"close", fd, 0, 0, {}});
    return {};
  }

  std::vector<Call> Only(const std::string& op) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
};

// Records program runs; LookPath finds the programs listed in `installed`.
class RecordingRunner : public ProcessRunner {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout{0};
  };
  std::vector<Call> calls;
  std::set<std::string> installed;
  std::map<std::string, Error> failing;  // program -> error returned by Run
  int lookups = 0;

  Result<ProgramOutput> Run(const std::string& path, const std::vector<std::string>& args,
                            const std::string&, std::chrono::milliseconds timeout) override {
    calls.push_back({path, args, timeout});
    auto it = failing.find(path);
    if (it != failing.end()) return it->second;
    return ProgramOutput{};
  }
  std::optional<std::string> LookPath(const std::string& name) override {
    ++lookups;
    if (installed.count(name)) return "/usr/bin/" + name;
    return std::nullopt;
  }
};

// Records XTEST requests as "move 10 20", "button 3 down", "key Return up".
class RecordingXTest : public XTestInjector {
 public:
  explicit RecordingXTest(std::vector<std::string>* log) : log_(log) {}
  Error Move(int64_t x, int64_t y) override { return add(fmt::format("move {} {}", x, y)); }
  Error Button(unsigned b, bool down) override {
    return add(fmt::format("button {} {}", b, down ? "down" : "up"));
  }
  Error Key(const std::string& k, bool down) override {
    return add(fmt::format("key {} {}", k, down ? "down" : "up"));
  }
  // A keymap of letters and digits only: anything else has no key.
  Error Type(char32_t c) override {
    if (c > 0x7f || !std::isalnum(static_cast<int>(c))) return Error::New("xtest: no key");
    return add(fmt::format("type {}", static_cast<char>(c)));
  }
  std::string Name() const override { return ":fake"; }

 private:
  Error add(std::string s) {
    log_->push_back(std::move(s));
    return {};
  }
  std::vector<std::string>* log_;
};

// An XTEST opener for InputEnv that always fails (the program back ends are tested then).
inline Result<std::unique_ptr<XTestInjector>> NoXTest() { return Error::New("xtest: off in this test"); }

// A clock whose sleeps return at once and are only added up.
class InstantClock : public Clock {
 public:
  Duration slept{0};
  int sleeps = 0;
  TimePoint Now() override { return TimePoint{} + slept; }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::time_point{};
  }
  bool SleepFor(Duration d, std::stop_token st = {}) override {
    slept += d;
    ++sleeps;
    return !st.stop_requested();
  }
};

// A display list with fixed bounds; captures are not used by the input controller.
class FixedDisplays : public DisplayBackend {
 public:
  std::vector<Rect> bounds;
  int NumDisplays() override { return static_cast<int>(bounds.size()); }
  Rect Bounds(int i) override {
    return i >= 0 && i < NumDisplays() ? bounds[static_cast<size_t>(i)] : Rect{};
  }
  Error Capture(const Rect&, Image&) override { return Error::New("no pixels here"); }
};

}  // namespace tolvex::testing
