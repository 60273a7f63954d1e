// SPDX-License-Identifier: Apache-2.0
// Host CPU of region updates on a 1920x1080 picture (one thread, no X server):
//  - BM_TypingUpdate: a few characters typed into a terminal-like desktop, their rows named
//    by a change report: tile compare of those rows, merge, encode (PNG/SOLID/JPEG), and the
//    update's wire bytes. Goal: at most 0.2 ms per update.
//  - BM_TypingUpdateNoReport: the same without a change report (the whole picture compared).
//  - BM_NothingChanged: a wake-up whose change report names no rows (what the stream does on
//    a still screen each frame interval): no update, and the next re-send due.
//  - BM_ScrollUpdate: the terminal scrolled by one line: scroll detection over the changed
//    band, the COPY and the exposed strip encoded.
//  - BM_ScrollSteady: a terminal scrolling one line per update, update after update (the
//    model's row hashes kept from the update before, so each picture is hashed once).
//  - BM_WindowScroll: an 80x30 terminal window (480x400 pixels at (48, 48)) on the 1080p
//    desktop scrolling one line per update, its rows named by a change report (the line
//    workload of the side-by-side bench once its terminal is full); BM_WindowScrollRowsOnly
//    the same with only the report's rows (every column of them compared).
//  - BM_DetectScroll: the detector alone over a 1920x1000 band.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_main.hpp"
#include "capture/region_stream.hpp"

namespace {

using namespace tolvex;
using namespace tolvex::updates;

constexpr int kW = 1920, kH = 1080;

// A terminal: dark background, 16-pixel lines of dotted "glyphs" distinct per line, from
// line `first` on; a title bar at the top.
void paintTerminal(Image& img, int first) {
  img.Allocate(kW, kH);
  std::memset(img.data(), 0x18, img.size());
  for (int y = 0; y < 24; ++y) std::memset(img.data() + static_cast<size_t>(y) * img.stride(), 0x60, kW * 4);
  for (int y = 40; y < kH - 40; ++y) {
    int line = (y - 40) / 16 + first, gy = (y - 40) % 16;
    if (gy < 2 || gy > 13) continue;
    uint8_t* row = img.data() + static_cast<size_t>(y) * img.stride();
    for (int x = 16; x < 1400; ++x) {
      uint32_t h = static_cast<uint32_t>(line) * 2654435761u ^ static_cast<uint32_t>(x / 9) * 40503u ^
                   static_cast<uint32_t>(gy) * 97u;
      if ((h >> ((x + gy) % 11)) & 1) std::memset(row + x * 4, 0xc8, 3);
    }
  }
}

void typeChars(Image& img, int col, int n, uint8_t v) {
  for (int y = 40 + 16 * 30 + 2; y < 40 + 16 * 30 + 14; ++y)
    for (int x = 16 + col * 9; x < 16 + (col + n) * 9; x += 2)
      std::memset(img.data() + static_cast<size_t>(y) * img.stride() + x * 4, v, 3);
}

auto now() { return Clock::TimePoint{} + std::chrono::hours(1); }

void typing(benchmark::State& state, bool report) {
  UpdateBuilder b;
  Image cur;
  paintTerminal(cur, 0);
  auto k = b.Build(cur, nullptr, true, 60, now());
  if (!k.ok()) state.SkipWithError("keyframe failed");
  std::vector<RowRange> rows{{40 + 16 * 30, 40 + 16 * 31}};
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    typeChars(cur, (i % 40) * 3, 3, ((i / 40) & 1) ? 0x18 : 0xc8);  // type a line, then erase it
    ++i;
    auto u = b.Build(cur, report ? &rows : nullptr, false, 60, now());
    if (!u.ok() || !u->has_value()) {
      state.SkipWithError("no update");
      break;
    }
    auto body = EncodeUpdate(**u);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes/update"] = static_cast<double>(bytes) / static_cast<double>(std::max(1, i));
}
void BM_TypingUpdate(benchmark::State& s) { typing(s, true); }
void BM_TypingUpdateNoReport(benchmark::State& s) { typing(s, false); }

void BM_NothingChanged(benchmark::State& state) {
  UpdateBuilder b;
  Image cur;
  paintTerminal(cur, 0);
  (void)b.Build(cur, nullptr, true, 60, now());
  std::vector<RowRange> none;
  for (auto _ : state) {
    auto u = b.Build(cur, &none, false, 60, now());
    if (!u.ok() || u->has_value()) state.SkipWithError("an update from nothing");
    benchmark::DoNotOptimize(b.RefineDue());
  }
}

// One update of a scrolled picture, which must open with a COPY; adds its bytes on the wire.
// rows and areas: the change report, if any.
bool buildScroll(benchmark::State& state, UpdateBuilder& b, const Image& img, size_t& bytes,
                 const std::vector<RowRange>* rows = nullptr, const std::vector<Rect>* areas = nullptr) {
  auto u = b.Build(img, rows, false, 60, now(), areas);
  if (!u.ok() || !u->has_value() || (**u).rects.empty() || (**u).rects[0].enc != Enc::Copy) {
    state.SkipWithError("no scroll found");
    return false;
  }
  auto body = EncodeUpdate(**u);
  bytes += body->size();
  return true;
}

void BM_ScrollUpdate(benchmark::State& state) {
  Image a, bimg;
  paintTerminal(a, 0);
  paintTerminal(bimg, 1);
  size_t bytes = 0;
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    UpdateBuilder b;
    (void)b.Build(a, nullptr, true, 60, now());
    state.ResumeTiming();
    if (!buildScroll(state, b, bimg, bytes)) break;
    ++n;
  }
  state.counters["bytes/update"] = static_cast<double>(bytes) / static_cast<double>(std::max(1L, n));
}

void BM_ScrollSteady(benchmark::State& state) {
  UpdateBuilder b;
  Image cur;
  paintTerminal(cur, 0);
  (void)b.Build(cur, nullptr, true, 60, now());
  size_t bytes = 0;
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    paintTerminal(cur, static_cast<int>(n) + 1);
    state.ResumeTiming();
    if (!buildScroll(state, b, cur, bytes)) break;
    ++n;
  }
  state.counters["bytes/update"] = static_cast<double>(bytes) / static_cast<double>(std::max(1L, n));
}

// The desktop of paintTerminal with only the window at (48, 48), 480x400, holding text from
// line `first` on.
void paintWindow(Image& img, int first) {
  static Image text;
  static int textFirst = -1;
  if (textFirst != first) {
    paintTerminal(text, first);
    textFirst = first;
  }
  if (img.empty()) paintTerminal(img, 500);
  for (int y = 0; y < 400; ++y)
    std::memcpy(img.data() + static_cast<size_t>(48 + y) * img.stride() + 48 * 4,
                text.data() + static_cast<size_t>(40 + y) * text.stride() + 16 * 4, 480 * 4);
}

// areas: the change report's rectangle is given (else only its rows).
void windowScroll(benchmark::State& state, bool areas) {
  UpdateBuilder b;
  const std::vector<Rect> window{{48, 48, 528, 448}};
  Image cur;
  paintWindow(cur, 0);
  (void)b.Build(cur, nullptr, true, 60, now());
  std::vector<RowRange> rows{{48, 448}};
  size_t bytes = 0;
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    paintWindow(cur, static_cast<int>(n) + 1);
    state.ResumeTiming();
    if (!buildScroll(state, b, cur, bytes, &rows, areas ? &window : nullptr)) break;
    ++n;
  }
  state.counters["bytes/update"] = static_cast<double>(bytes) / static_cast<double>(std::max(1L, n));
}
void BM_WindowScroll(benchmark::State& s) { windowScroll(s, true); }
void BM_WindowScrollRowsOnly(benchmark::State& s) { windowScroll(s, false); }

void BM_DetectScroll(benchmark::State& state) {
  Image a, b;
  paintTerminal(a, 0);
  paintTerminal(b, 1);
  for (auto _ : state) {
    auto m = DetectScroll(a, b, {0, 40, kW, kH - 80});
    if (!m) state.SkipWithError("no scroll found");
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_TypingUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingUpdateNoReport)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NothingChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollSteady)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowScroll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowScrollRowsOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectScroll)->Unit(benchmark::kMicrosecond);

}  // namespace

TOLVEX_BENCHMARK_MAIN();
