// SPDX-License-Identifier: Apache-2.0
// A viewer's pointer burst through the session's input worker: for 4 s the "viewer" sends
// moves at a fixed rate (60, 240, 480 a second) and the worker injects them on XTEST,
// xdotool or xte into a private Xvfb. Reported per run:
//   cpu_us_per_move  CPU time of this process and its finished children (the programs)
//                    divided by the moves the viewer sent;
//   lag_ms           from the viewer's last move until the X server's pointer is there;
//   injected         moves actually injected (the rest were coalesced).
// The Direct variants inject each move on the sending thread and wait for it, as the
// message loop did before the input worker: no coalescing, and the loop is held meanwhile.
// Each run is one burst (Iterations(1)); the figures are counters, not the wall time.
#include <X11/Xlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_main.hpp"
#include "one_backend_desktop.hpp"
#include "support/child.hpp"
#include "input/input_linux.hpp"
#include "input/input_worker.hpp"
#include "input/xtest.hpp"
#include "protocol/data_frame.hpp"
#include "util/log.hpp"
#include "support/xvfb.hpp"

namespace tolvex {
namespace {

using Steady = std::chrono::steady_clock;

double cpuSeconds() {
  auto secs = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  return secs(self) + secs(kids);
}

void Burst(benchmark::State& state, const std::string& backend, bool direct = false) {
  const int rate = static_cast<int>(state.range(0));
  bench::OneBackendDesktop desktop(backend);
  if (!desktop.ok()) return state.SkipWithError("Xvfb not available");
  auto ic = desktop.NewController();
  Display* probe = XOpenDisplay(desktop.xvfb().display().c_str());
  for (auto _ : state) {
    InputWorker worker(*ic);
    const int moves = rate * 4;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    double cpu0 = cpuSeconds();
    auto start = Steady::now();
    DataFrame df;
    df.Type = FrameTypeMouse;
    int x = 0, y = 0;
    for (int i = 0; i < moves; ++i) {
      std::this_thread::sleep_until(start + period * i);
      x = 100 + (i * 7) % 1600;
      y = 100 + (i * 3) % 800;
      df.MouseX = x;
      df.MouseY = y;
      if (direct) {
        (void)ic->ProcessDataFrame(df);
      } else {
        (void)worker.Enqueue(df);
      }
    }
    // The viewer sent its last move at the end of the 4 s, whatever the sender was doing.
    auto last = direct ? std::min(Steady::now(), start + period * (moves - 1)) : Steady::now();
    // The pointer's arrival at the last position, as the X server reports it.
    double lag = -1;
    while (Steady::now() - last < std::chrono::seconds(30)) {
      Window root, child;
      int rx = -1, ry = -1, wx, wy;
      unsigned mask;
      XQueryPointer(probe, DefaultRootWindow(probe), &root, &child, &rx, &ry, &wx, &wy, &mask);
      if (rx == x && ry == y) {
        lag = std::chrono::duration<double, std::milli>(Steady::now() - last).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.Stop();
    double cpu = cpuSeconds() - cpu0;
    auto st = worker.stats();
    state.counters["cpu_us_per_move"] = cpu * 1e6 / moves;
    state.counters["lag_ms"] = lag;
    state.counters["injected"] = direct ? moves : static_cast<double>(st.injected);
    state.counters["sent"] = moves;
  }
  XCloseDisplay(probe);
}

void BM_BurstXTest(benchmark::State& s) { Burst(s, "xtest"); }
void BM_BurstXdotool(benchmark::State& s) { Burst(s, "xdotool"); }
void BM_BurstXte(benchmark::State& s) { Burst(s, "xte"); }
void BM_BurstDirectXdotool(benchmark::State& s) { Burst(s, "xdotool", true); }
void BM_BurstDirectXte(benchmark::State& s) { Burst(s, "xte", true); }
BENCHMARK(BM_BurstDirectXdotool)->Arg(60)->Arg(240)->Arg(480)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BurstDirectXte)->Arg(60)->Arg(240)->Arg(480)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BurstXTest)->Arg(60)->Arg(240)->Arg(480)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BurstXdotool)->Arg(60)->Arg(240)->Arg(480)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BurstXte)->Arg(60)->Arg(240)->Arg(480)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvex

TOLVEX_BENCHMARK_MAIN()
