// SPDX-License-Identifier: Apache-2.0
// Wayland input latency and the cost of a still screen, on a private headless sway (pixman
// renderer, one 1280x720 output).
//
//   BM_WaylandPointerRoundTrip   InputController::ProcessDataFrame(pointer move) on the
//                                Wayland back end, then a round trip: the time until the
//                                compositor has handled the motion (moved the cursor and
//                                told the client under it)
//   BM_WaylandKeyToFoot          a key frame ("a", press and release) until foot running
//                                `cat` in raw mode has written the character to a file:
//                                message -> compositor -> foot -> terminal -> file
//   BM_WaylandStillScreen/D      10 frames a second of ScreenCapture::CaptureJPEG on a still
//                                output for one second per iteration, with damage (D=1) and
//                                without (D=0, every frame captured and encoded); our CPU
//                                and sway's CPU per second of streaming
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_main.hpp"
#include "capture/changes.hpp"
#include "capture/screen.hpp"
#include "capture/wayland_display.hpp"
#include "support/child.hpp"
#include "cpu_time.hpp"
#include "key_to_file.hpp"
#include "input/input_linux.hpp"
#include "input/wayland_input.hpp"
#include "protocol/data_frame.hpp"
#include "support/sway.hpp"

namespace {

using namespace tolvex;
using tolvex::bench::keyToFileLoop;
using tolvex::bench::procCpuSeconds;
using tolvex::bench::rusageSeconds;
using tolvex::testing::Child;
using tolvex::testing::Sway;
using tolvex::testing::TempDir;
using tolvex::testing::WaitUntil;

void BM_WaylandPointerRoundTrip(benchmark::State& state) {
  Sway sway;
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  WaylandDisplay displays(sway.socket());
  auto opened = WaylandInput::Open(sway.socket());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  // The controller gets its own devices; the round trip goes over a second connection,
  // which the compositor serves after the first one's requests that arrived before.
  WaylandInput& probe = **opened;
  InputEnv env;
  env.displays = &displays;
  env.openWayland = [&] { return WaylandInput::Open(sway.socket()); };
  auto ic = NewInputController(std::move(env));
  DataFrame move;
  move.Type = FrameTypeMouse;
  int i = 0;
  for (auto _ : state) {
    move.MouseX = 100 + (i % 800);
    move.MouseY = 100 + (i % 500);
    ++i;
    if (Error err = ic->ProcessDataFrame(move); !err.ok()) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    if (Error err = probe.Sync(); !err.ok()) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_WaylandPointerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WaylandKeyToFoot(benchmark::State& state) {
  Sway sway;
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  TempDir dir;
  const std::string file = dir.path() + "/typed";
  Child::Options co;
  co.env = sway.ClientEnv();
  co.stdoutPath = "/dev/null";
  co.stderrPath = "/dev/null";
  Child foot({"foot", "sh", "-c", "stty raw -echo; : > " + file + ".on; exec cat > " + file}, co);
  if (!WaitUntil([&] { return ::access((file + ".on").c_str(), F_OK) == 0; }, std::chrono::seconds(15))) {
    state.SkipWithError("foot did not start");
    return;
  }
  WaylandDisplay displays(sway.socket());
  InputEnv env;
  env.displays = &displays;
  env.openWayland = [&] { return WaylandInput::Open(sway.socket()); };
  auto ic = NewInputController(std::move(env));
  keyToFileLoop(state, *ic, file);
}
BENCHMARK(BM_WaylandKeyToFoot)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The Wayland backend with its change reports hidden: every frame is a change of everything.
class NoDamage : public DisplayBackend {
 public:
  explicit NoDamage(std::shared_ptr<WaylandDisplay> d) : d_(std::move(d)) {}
  int NumDisplays() override { return d_->NumDisplays(); }
  Rect Bounds(int i) override { return d_->Bounds(i); }
  Error Capture(const Rect& r, Image& dst) override { return d_->Capture(r, dst); }

 private:
  std::shared_ptr<WaylandDisplay> d_;
};

void BM_WaylandStillScreen(benchmark::State& state) {
  Sway sway;
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  auto wd = std::make_shared<WaylandDisplay>(sway.socket());
  std::shared_ptr<DisplayBackend> backend = wd;
  if (state.range(0) == 0) backend = std::make_shared<NoDamage>(wd);
  ScreenCapture screen(backend);
  if (!screen.CaptureJPEG().ok()) {
    state.SkipWithError("capture failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // swaybg has painted
  double ours0 = rusageSeconds(RUSAGE_SELF), sway0 = procCpuSeconds(sway.pid());
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < 10; ++f) {
      if (!screen.CaptureJPEG().ok()) {
        state.SkipWithError("capture failed");
        return;
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms_per_s"] = (rusageSeconds(RUSAGE_SELF) - ours0) * 1e3 / n;
  state.counters["sway_ms_per_s"] = (procCpuSeconds(sway.pid()) - sway0) * 1e3 / n;
}
BENCHMARK(BM_WaylandStillScreen)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TOLVEX_BENCHMARK_MAIN();
