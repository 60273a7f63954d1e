// SPDX-License-Identifier: Apache-2.0
// GNOME (mutter) through its remote-desktop API: a private headless mutter (one virtual
// monitor of the given size) with foot scrolling text without pause as the content.
//
//   BM_GnomeCapture/W/H    waits for mutter's next picture on the PipeWire stream, then
//                          MutterDisplay::Capture of the whole monitor; our CPU and
//                          mutter's CPU (from /proc/<pid>/stat) per captured picture
//   BM_GnomeKeyToFoot      a key frame ("a", press and release) through the input
//                          controller on mutter's session until foot running `cat` in raw
//                          mode has written it to a file
//   BM_GnomeStillScreen    mutter, and our process, per second with the session and its
//                          stream open on a still screen
//   BM_SameContentX11/W/H     the same content on the other back ends, for comparison:
//   BM_SameContentWlroots/W/H a terminal scrolling the same text without pause (xterm on an
//                          Xvfb screen; foot on a headless sway), X11Display / WaylandDisplay
//                          Capture of the whole screen per iteration; our CPU and the X
//                          server's / sway's CPU per captured frame
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_main.hpp"
#include "capture/mutter_display.hpp"
#include "capture/mutter_session.hpp"
#include "capture/wayland_display.hpp"
#include "capture/x11_display.hpp"
#include "util/process.hpp"
#include "cpu_time.hpp"
#include "key_to_file.hpp"
#include "input/input_linux.hpp"
#include "input/wayland_input.hpp"
#include "input/xtest.hpp"
#include "protocol/data_frame.hpp"
#include "support/child.hpp"
#include "support/gnome.hpp"
#include "support/sway.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace tolvex;
using tolvex::bench::keyToFileLoop;
using tolvex::bench::procCpuSeconds;
using tolvex::bench::rusageSeconds;
using tolvex::testing::Child;
using tolvex::testing::Mutter;
using tolvex::testing::WaitUntil;

bool ready(benchmark::State& state, Mutter& m) {
  if (!m.ok()) {
    state.SkipWithError(("no headless mutter: " + m.reason()).c_str());
    return false;
  }
  if (!WaitUntil([&] { return MutterSession::ProbeBus(m.busAddress()).usable; }, std::chrono::seconds(15))) {
    state.SkipWithError("mutter's remote-desktop API did not come up");
    return false;
  }
  return true;
}

void BM_GnomeCapture(benchmark::State& state) {
  Mutter mutter({{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))}});
  if (!ready(state, mutter)) return;
  Child foot = mutter.Start({"foot", "sh", "-c", "while :; do cat /usr/share/common-licenses/GPL-3; done"},
                            "/dev/null", mutter.ClientEnv());
  MutterDisplay d(MutterDisplay::Options{mutter.busAddress(), mutter.pipeWireSocket()});
  Image img;
  if (d.NumDisplays() < 1 || !d.Capture(d.Bounds(0), img).ok()) {
    state.SkipWithError("capture failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double ours0 = rusageSeconds(RUSAGE_SELF), mutter0 = procCpuSeconds(mutter.pid());
  uint64_t pictures0 = d.picturesReceived();
  for (auto _ : state) {
    uint64_t seen = d.picturesReceived();
    if (!WaitUntil([&] { return d.picturesReceived() > seen; }, std::chrono::seconds(5))) {
      state.SkipWithError("no new picture");
      return;
    }
    if (!d.Capture(d.Bounds(0), img).ok()) {
      state.SkipWithError("capture failed");
      return;
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = (rusageSeconds(RUSAGE_SELF) - ours0) * 1e3 / n;
  state.counters["mutter_ms"] = (procCpuSeconds(mutter.pid()) - mutter0) * 1e3 / n;
  state.counters["pictures_per_capture"] = static_cast<double>(d.picturesReceived() - pictures0) / n;
}
BENCHMARK(BM_GnomeCapture)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// The text every back end's terminal scrolls.
const char* const kScrollText = "while :; do cat /usr/share/common-licenses/GPL-3; done";

// Captures the whole first display per iteration while the content keeps changing; our CPU
// and the display server's per captured frame.
void captureLoop(benchmark::State& state, DisplayBackend& d, pid_t server, const char* serverCounter) {
  Image img;
  if (d.NumDisplays() < 1 || !d.Capture(d.Bounds(0), img).ok()) {
    state.SkipWithError("capture failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the terminal is up and scrolling
  double ours0 = rusageSeconds(RUSAGE_SELF), server0 = procCpuSeconds(server);
  for (auto _ : state) {
    if (!d.Capture(d.Bounds(0), img).ok()) {
      state.SkipWithError("capture failed");
      return;
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = (rusageSeconds(RUSAGE_SELF) - ours0) * 1e3 / n;
  state.counters[serverCounter] = (procCpuSeconds(server) - server0) * 1e3 / n;
}

void BM_SameContentX11(benchmark::State& state) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  testing::Xvfb xvfb(w, h);
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb not available");
    return;
  }
  if (!LookPath("xterm")) {
    state.SkipWithError("xterm is not installed");
    return;
  }
  // Large enough in characters to cover the screen.
  Child::Options o;
  o.env["DISPLAY"] = xvfb.display();
  o.stdoutPath = o.stderrPath = "/dev/null";
  Child term({"xterm", "-geometry", "400x150+0+0", "-e", "sh", "-c", kScrollText}, o);
  X11Display d(xvfb.display());
  captureLoop(state, d, xvfb.pid(), "xvfb_ms");
}
BENCHMARK(BM_SameContentX11)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameContentWlroots(benchmark::State& state) {
  testing::Sway sway(testing::Sway::Options{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                            "#336699"});
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  bool shown = false;
  Child foot = sway.StartFoot(kScrollText, &shown);
  if (!shown) {
    state.SkipWithError("foot did not show");
    return;
  }
  WaylandDisplay d(sway.socket());
  captureLoop(state, d, sway.pid(), "sway_ms");
}
BENCHMARK(BM_SameContentWlroots)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnomeKeyToFoot(benchmark::State& state) {
  Mutter mutter;
  if (!ready(state, mutter)) return;
  const std::string file = mutter.home() + "/typed";
  Child foot = mutter.Start({"foot", "sh", "-c", "stty raw -echo; : > " + file + ".on; exec cat > " + file},
                            "/dev/null", mutter.ClientEnv());
  if (!WaitUntil([&] { return ::access((file + ".on").c_str(), F_OK) == 0; }, std::chrono::seconds(15))) {
    state.SkipWithError("foot did not start");
    return;
  }
  MutterDisplay d(MutterDisplay::Options{mutter.busAddress(), mutter.pipeWireSocket()});
  InputEnv env;
  env.displays = &d;
  env.openXTest = [] { return Result<std::unique_ptr<XTestInjector>>(Error::New("off")); };
  env.openWayland = [] { return Result<std::unique_ptr<WaylandInput>>(Error::New("off")); };
  auto ic = NewInputController(std::move(env));
  // foot opens in the middle of the monitor (shown a moment after its shell ran): a click
  // there gives it the keyboard.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!ic->MoveMouse(640, 360).ok() || !ic->MouseDown(1).ok() || !ic->MouseUp(1).ok()) {
    state.SkipWithError("click failed");
    return;
  }
  keyToFileLoop(state, *ic, file);
}
BENCHMARK(BM_GnomeKeyToFoot)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GnomeStillScreen(benchmark::State& state) {
  Mutter mutter;
  if (!ready(state, mutter)) return;
  MutterDisplay d(MutterDisplay::Options{mutter.busAddress(), mutter.pipeWireSocket()});
  Image img;
  if (d.NumDisplays() < 1 || !d.Capture(d.Bounds(0), img).ok()) {
    state.SkipWithError("capture failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double ours0 = rusageSeconds(RUSAGE_SELF), mutter0 = procCpuSeconds(mutter.pid());
  uint64_t pictures0 = d.picturesReceived();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms_per_s"] = (rusageSeconds(RUSAGE_SELF) - ours0) * 1e3 / n;
  state.counters["mutter_ms_per_s"] = (procCpuSeconds(mutter.pid()) - mutter0) * 1e3 / n;
  state.counters["pictures"] = static_cast<double>(d.picturesReceived() - pictures0);
}
BENCHMARK(BM_GnomeStillScreen)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TOLVEX_BENCHMARK_MAIN();
