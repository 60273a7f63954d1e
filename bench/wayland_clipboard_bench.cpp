// SPDX-License-Identifier: Apache-2.0
// Cost of one clipboard poll on a wlroots compositor: in process through wlr-data-control
// against a wl-paste run, on a private headless sway whose selection another client (wl-copy)
// owns. Every benchmark reports CPU per poll: ours (this process and its reaped children) and
// sway's (from /proc/<sway pid>/stat).
//
//   BM_ClipboardPollDataControl   WaylandClipboard::Read of an unchanged selection
//   BM_ClipboardPollWlPaste       one `wl-paste --no-newline` (what the tool back end runs)
//   BM_ClipboardNewText           another data-control client (a second connection) owns a new
//                                 text; time until our Read returns it (selection event + receive)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "bench_main.hpp"
#include "support/child.hpp"
#include "clipboard/wayland_clipboard.hpp"
#include "cpu_time.hpp"
#include "support/sway.hpp"

namespace {

using tolvex::WaylandClipboard;
using tolvex::bench::procCpuSeconds;
using tolvex::bench::rusageSeconds;
using tolvex::testing::Child;
using tolvex::testing::Sway;

double oursSeconds() { return rusageSeconds(RUSAGE_SELF) + rusageSeconds(RUSAGE_CHILDREN); }

// wl-copy as another client, owning the selection until replaced.
bool copyByClient(Sway& sway, const std::string& text) {
  Child::Options co;
  co.env = sway.ClientEnv();
  co.stdinPipe = true;
  co.stdoutPath = "/dev/null";
  co.stderrPath = "/dev/null";
  Child c({"wl-copy"}, co);
  c.WriteStdin(text);
  c.CloseStdin();
  return c.Wait(std::chrono::seconds(10)) == std::optional<int>(0);
}

void report(benchmark::State& state, double ours0, Sway& sway, double sway0) {
  double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = (oursSeconds() - ours0) * 1e6 / n;
  state.counters["sway_us"] = (procCpuSeconds(sway.pid()) - sway0) * 1e6 / n;
}

void BM_ClipboardPollDataControl(benchmark::State& state) {
  Sway sway;
  if (!sway.ok() || !copyByClient(sway, "kopyalanan metin")) {
    state.SkipWithError(("no headless sway or wl-copy: " + sway.reason()).c_str());
    return;
  }
  auto wl = WaylandClipboard::Open(sway.socket());
  if (!wl.ok()) {
    state.SkipWithError(wl.error().text().c_str());
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*wl)->Read() != "kopyalanan metin" && std::chrono::steady_clock::now() < deadline) {
  }
  double ours0 = oursSeconds(), sway0 = procCpuSeconds(sway.pid());
  for (auto _ : state) benchmark::DoNotOptimize((*wl)->Read());
  report(state, ours0, sway, sway0);
}
BENCHMARK(BM_ClipboardPollDataControl)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClipboardPollWlPaste(benchmark::State& state) {
  Sway sway;
  if (!sway.ok() || !copyByClient(sway, "kopyalanan metin")) {
    state.SkipWithError(("no headless sway or wl-copy: " + sway.reason()).c_str());
    return;
  }
  Child::Options co;
  co.env = sway.ClientEnv();
  co.stdoutPath = "/dev/null";
  co.stderrPath = "/dev/null";
  double ours0 = oursSeconds(), sway0 = procCpuSeconds(sway.pid());
  for (auto _ : state) {
    Child c({"wl-paste", "--no-newline"}, co);
    if (c.Wait(std::chrono::seconds(10)) != std::optional<int>(0)) {
      state.SkipWithError("wl-paste failed");
      return;
    }
  }
  report(state, ours0, sway, sway0);
}
BENCHMARK(BM_ClipboardPollWlPaste)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClipboardNewText(benchmark::State& state) {
  Sway sway;
  if (!sway.ok()) {
    state.SkipWithError(("no headless sway: " + sway.reason()).c_str());
    return;
  }
  auto wl = WaylandClipboard::Open(sway.socket());
  if (!wl.ok()) {
    state.SkipWithError(wl.error().text().c_str());
    return;
  }
  auto owner = WaylandClipboard::Open(sway.socket());
  if (!owner.ok()) {
    state.SkipWithError(owner.error().text().c_str());
    return;
  }
  int i = 0;
  double ours0 = oursSeconds(), sway0 = procCpuSeconds(sway.pid());
  for (auto _ : state) {
    std::string text = "metin " + std::to_string(i++);
    if (!(*owner)->Write(text).ok()) {
      state.SkipWithError("write failed");
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*wl)->Read() != text) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the new text never arrived");
        return;
      }
    }
  }
  report(state, ours0, sway, sway0);
}
BENCHMARK(BM_ClipboardNewText)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

TOLVEX_BENCHMARK_MAIN();
