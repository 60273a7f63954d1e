// SPDX-License-Identifier: Apache-2.0
// Cost of injecting one pointer move on each back end: the uinput path (three event writes,
// here to /dev/null through the system-call seam), one XTEST request, and one child program
// per move through xdotool and xte, on a private Xvfb.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "one_backend_desktop.hpp"
#include "support/child.hpp"
#include "input/input_linux.hpp"
#include "input/uinput.hpp"
#include "input/xtest.hpp"
#include "protocol/data_frame.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "support/xvfb.hpp"

namespace tolvex {
namespace {

// Devices that discard their events: "/dev/uinput" opens /dev/null, ioctls succeed.
class DevNullSys : public UinputSys {
 public:
  Result<int> Open(const std::string&) override {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Error::New(std::strerror(errno));
    return fd;
  }
  Error Ioctl(int, unsigned long, unsigned long) override { return {}; }
  Error IoctlData(int, unsigned long, const void*, size_t) override { return {}; }
  Error Write(int fd, const void* data, size_t size) override {
    if (::write(fd, data, size) < 0) return Error::New(std::strerror(errno));
    return {};
  }
  Error Close(int fd) override {
    ::close(fd);
    return {};
  }
};

// The settle waits are not part of what is measured.
class NoWaitClock : public Clock {
 public:
  TimePoint Now() override { return RealClock().Now(); }
  std::chrono::system_clock::time_point WallNow() override { return RealClock().WallNow(); }
  bool SleepFor(Duration, std::stop_token st = {}) override { return !st.stop_requested(); }
};

DataFrame Move(int64_t x, int64_t y) {
  DataFrame df;
  df.Type = FrameTypeMouse;
  df.MouseAction = 0;
  df.MouseX = x;
  df.MouseY = y;
  return df;
}

// Pointer moves over a 1024x512 area, one per iteration.
void moveLoop(benchmark::State& state, InputController& ic) {
  int64_t i = 0;
  for (auto _ : state) {
    Error err = ic.ProcessDataFrame(Move(i & 1023, (i >> 3) & 511));
    if (!err.ok()) state.SkipWithError(err.text().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PointerMoveUinput(benchmark::State& state) {
  auto prev = log::SetSink([](const std::string&) {});
  DevNullSys sys;
  NoWaitClock clock;
  InputEnv env;
  env.sys = &sys;
  env.clock = &clock;
  auto ic = NewInputController(std::move(env));
  if (!ic->useUinput()) state.SkipWithError("uinput seam not in use");
  ic->SetDisplayOffset(1920, 0);
  moveLoop(state, *ic);
  ic->Close();
  log::SetSink(prev);
}
BENCHMARK(BM_PointerMoveUinput)->UseRealTime();

// One program back end alone on PATH, on a private Xvfb.
void ProgramMoves(benchmark::State& state, const std::string& program) {
  bench::OneBackendDesktop desktop(program);
  if (!desktop.ok()) return state.SkipWithError("Xvfb not available");
  auto ic = desktop.NewController();
  if (!ic->IsAvailable() || ic->useUinput() || (program == "xtest") != ic->useXTest()) {
    state.SkipWithError("back end not chosen");
  }
  moveLoop(state, *ic);
}

void BM_PointerMoveXTest(benchmark::State& state) { ProgramMoves(state, "xtest"); }
void BM_PointerMoveXdotool(benchmark::State& state) { ProgramMoves(state, "xdotool"); }
void BM_PointerMoveXte(benchmark::State& state) { ProgramMoves(state, "xte"); }
BENCHMARK(BM_PointerMoveXTest)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PointerMoveXdotool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PointerMoveXte)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
