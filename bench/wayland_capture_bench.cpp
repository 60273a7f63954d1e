// SPDX-License-Identifier: Apache-2.0
// Per-frame cost of capturing a wlroots output through screencopy, against grim on the same
// compositor: a private headless sway (pixman renderer) with one output of the given size.
// The compositor does the copy, so every benchmark also reports sway's CPU time per frame
// (from /proc/<sway pid>/stat); grim's own CPU comes from its rusage as a child.
//
//   BM_WaylandCapture/W/H   WaylandDisplay::Capture of the whole output (reused buffer)
//   BM_Grim/W/H             one `grim -t ppm` run writing to /dev/null
//   BM_WaylandIdle          sway's CPU per second with the agent connected and not capturing
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_main.hpp"
#include "capture/image.hpp"
#include "capture/wayland_display.hpp"
#include "support/child.hpp"
#include "support/sway.hpp"
#include "cpu_time.hpp"

namespace {

using tolvex::Image;
using tolvex::WaylandDisplay;
using tolvex::testing::Child;
using tolvex::testing::Sway;
using tolvex::bench::procCpuSeconds;
using tolvex::bench::rusageSeconds;

void BM_WaylandCapture(benchmark::State& state) {
  Sway sway(Sway::Options{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), "#336699"});
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  WaylandDisplay d(sway.socket());
  Image img;
  if (d.NumDisplays() < 1 || !d.Capture(d.Bounds(0), img).ok()) {
    state.SkipWithError("capture failed");
    return;
  }
  double ours0 = rusageSeconds(RUSAGE_SELF), sway0 = procCpuSeconds(sway.pid());
  for (auto _ : state) {
    if (!d.Capture(d.Bounds(0), img).ok()) {
      state.SkipWithError("capture failed");
      return;
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = (rusageSeconds(RUSAGE_SELF) - ours0) * 1e3 / n;
  state.counters["sway_ms"] = (procCpuSeconds(sway.pid()) - sway0) * 1e3 / n;
}
BENCHMARK(BM_WaylandCapture)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Grim(benchmark::State& state) {
  Sway sway(Sway::Options{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), "#336699"});
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  Child::Options co;
  co.env = sway.ClientEnv();
  co.stdoutPath = "/dev/null";
  co.stderrPath = "/dev/null";
  double grim0 = rusageSeconds(RUSAGE_CHILDREN), sway0 = procCpuSeconds(sway.pid());
  for (auto _ : state) {
    Child c({"grim", "-t", "ppm", "-"}, co);
    auto st = c.Wait(std::chrono::seconds(30));
    if (!st || *st != 0) {
      state.SkipWithError("grim failed");
      return;
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["grim_ms"] = (rusageSeconds(RUSAGE_CHILDREN) - grim0) * 1e3 / n;
  state.counters["sway_ms"] = (procCpuSeconds(sway.pid()) - sway0) * 1e3 / n;
}
BENCHMARK(BM_Grim)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// A still screen with the agent connected: what sway spends per second while nobody asks
// for frames (the baseline a damage-driven capture loop should stay near).
void BM_WaylandIdle(benchmark::State& state) {
  Sway sway;
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  WaylandDisplay d(sway.socket());
  (void)d.NumDisplays();
  double sway0 = procCpuSeconds(sway.pid());
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["sway_ms_per_s"] = (procCpuSeconds(sway.pid()) - sway0) * 1e3 / secs;
}
BENCHMARK(BM_WaylandIdle)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TOLVEX_BENCHMARK_MAIN();
