// SPDX-License-Identifier: Apache-2.0
// Per-frame costs of the picture path on a private 1920x1080 Xvfb showing busy content (a
// photo-like wallpaper, two scrolling text terminals and a clock, drawn by a painter child
// process). The X server does the copy for MIT-SHM, so the X server benchmarks also report
// its CPU time per frame (from /proc/<Xvfb pid>/stat, less its rate with no capture).
//
//   capture_bench                          Google Benchmark run (all figures)
//   capture_bench --paint :N               the painter (used by this program and the script)
//   capture_bench --frames N --scale S --display :N
//                                          N whole frames flat out through ScreenCapture at
//                                          quality 70; prints CPU and wall time (for the
//                                          side-by-side script)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/delta.hpp"
#include "capture/framechan.hpp"
#include "capture/image.hpp"
#include "capture/screen.hpp"
#include "capture/x11_display.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"
#include "bare_capture.hpp"
#include "cpu_time.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace tolvex {
namespace {
using tolvex::bench::procCpuSeconds;
using tolvex::bench::processCpuSeconds;
using tolvex::bench::threadCpuSeconds;

using Clk = std::chrono::steady_clock;

// ---- the painter: busy, text-heavy content ------------------------------------------------

int runPainter(const char* display) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return 1;
  int scr = DefaultScreen(dpy);
  Window root = RootWindow(dpy, scr);
  int W = DisplayWidth(dpy, scr), H = DisplayHeight(dpy, scr);
  // A photo-like wallpaper: smooth colour fields with fine grain, which JPEG cannot
  // flatten away.
  std::vector<uint32_t> px(static_cast<size_t>(W) * H);
  std::mt19937 rng(7);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double fx = x / static_cast<double>(W), fy = y / static_cast<double>(H);
      int r = static_cast<int>(128 + 100 * std::sin(6 * fx + 2 * fy)) + static_cast<int>(rng() % 24) - 12;
      int g = static_cast<int>(128 + 100 * std::sin(3 * fy + 5 * fx * fy)) + static_cast<int>(rng() % 24) - 12;
      int b = static_cast<int>(128 + 100 * std::cos(4 * fx - 3 * fy)) + static_cast<int>(rng() % 24) - 12;
      px[static_cast<size_t>(y) * W + x] = (std::clamp(r, 0, 255) << 16) | (std::clamp(g, 0, 255) << 8) | std::clamp(b, 0, 255);
    }
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()), W, H,
                             32, 0);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  XPutImage(dpy, root, gc, img, 0, 0, 0, 0, W, H);
  img->data = nullptr;
  XDestroyImage(img);
  XSync(dpy, False);

  // Two terminals that scroll a line of text 30 times a second, and a clock.
  struct Term {
    int x, y, w, h;
  } terms[2] = {{60, 80, 860, 520}, {980, 440, 880, 560}};
  const char* words[] = {"make", "-j2", "src/capture/screen.cpp", "[ 42%]", "Building", "CXX", "object",
                         "ok", "PASSED", "tolvex", "0x7ffd3a", "grep", "-rn", "TODO", "segfault?", "no:",
                         "frame", "jpeg", "1920x1080", "q=70", "12.4", "ms"};
  XFontStruct* font = XLoadQueryFont(dpy, "fixed");
  if (font) XSetFont(dpy, gc, font->fid);
  for (auto& t : terms) {
    XSetForeground(dpy, gc, 0x101418);
    XFillRectangle(dpy, root, gc, t.x, t.y, t.w, t.h);
  }
  const int line = 14;
  for (int tick = 0;; ++tick) {
    for (auto& t : terms) {
      XCopyArea(dpy, root, root, gc, t.x, t.y + line, t.w, t.h - line, t.x, t.y);
      XSetForeground(dpy, gc, 0x101418);
      XFillRectangle(dpy, root, gc, t.x, t.y + t.h - line, t.w, line);
      std::string text;
      while (text.size() < 130) {
        text += words[rng() % (sizeof words / sizeof *words)];
        text += ' ';
      }
      XSetForeground(dpy, gc, (rng() % 3 == 0) ? 0x60e060 : 0xd8d8d8);
      XDrawString(dpy, root, gc, t.x + 4, t.y + t.h - 3, text.c_str(), static_cast<int>(text.size()));
    }
    if (tick % 30 == 0) {
      XSetForeground(dpy, gc, 0xf0f0f0);
      XFillRectangle(dpy, root, gc, W - 220, 20, 200, 60);
      XSetForeground(dpy, gc, 0x000000);
      std::string clock = "12:" + std::to_string(10 + (tick / 30) % 50) + ":" + std::to_string(10 + tick % 50);
      XDrawString(dpy, root, gc, W - 200, 55, clock.c_str(), static_cast<int>(clock.size()));
    }
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}

// ---- the desktop the benchmarks run on ------------------------------------------------------

struct Desktop {
  std::unique_ptr<testing::Xvfb> xvfb;
  testing::Child painter;
  std::string display;
  double idleRate = 0;  // X server CPU seconds per second with the painter but no capture

  bool Start(const char* self) {
    xvfb = std::make_unique<testing::Xvfb>(1920, 1080);
    if (!xvfb->ok()) return false;
    display = xvfb->display();
    painter = testing::Child({self, "--paint", display}, {});
    std::this_thread::sleep_for(std::chrono::seconds(2));  // wallpaper drawn, scrolling
    double c0 = procCpuSeconds(xvfb->pid());
    auto t0 = Clk::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idleRate = (procCpuSeconds(xvfb->pid()) - c0) / std::chrono::duration<double>(Clk::now() - t0).count();
    return true;
  }
};
Desktop* g_desktop = nullptr;

// Measures our thread's CPU, the X server's CPU (less its idle rate) and wall time across a
// benchmark loop, and reports them per frame.
class FrameMeter {
 public:
  explicit FrameMeter(benchmark::State& st) : st_(st) {
    srv0_ = procCpuSeconds(g_desktop->xvfb->pid());
    cpu0_ = threadCpuSeconds();
    t0_ = Clk::now();
  }
  void Report() {
    double wall = std::chrono::duration<double>(Clk::now() - t0_).count();
    double cpu = threadCpuSeconds() - cpu0_;
    double srv = procCpuSeconds(g_desktop->xvfb->pid()) - srv0_ - g_desktop->idleRate * wall;
    double n = static_cast<double>(st_.iterations());
    st_.counters["ours_ms"] = cpu / n * 1e3;
    st_.counters["xsrv_ms"] = std::max(srv, 0.0) / n * 1e3;
    st_.counters["total_ms"] = (cpu + std::max(srv, 0.0)) / n * 1e3;
    st_.counters["fps"] = n / wall;
  }

 private:
  benchmark::State& st_;
  double srv0_, cpu0_;
  Clk::time_point t0_;
};

// Whole-frame mode: capture + (scale) + JPEG at quality 70, 4:2:0, through ScreenCapture.
void BM_CaptureJPEG(benchmark::State& st) {
  ScreenCapture sc(std::make_shared<X11Display>(g_desktop->display));
  sc.SetQuality(70);
  sc.SetScale(st.range(0) / 100.0);
  size_t bytes = 0;
  if (!sc.CaptureJPEG().ok()) st.SkipWithError("capture failed");
  FrameMeter m(st);
  for (auto _ : st) {
    Result<Bytes> jpeg = sc.CaptureJPEG();
    if (!jpeg.ok()) {
      st.SkipWithError(jpeg.error().text().c_str());
      break;
    }
    bytes += jpeg->size();
  }
  m.Report();
  st.counters["jpeg_kB"] = static_cast<double>(bytes) / static_cast<double>(st.iterations()) / 1024;
}
BENCHMARK(BM_CaptureJPEG)->Arg(100)->Arg(50)->ArgName("scale%")->Unit(benchmark::kMillisecond)->MinTime(4);

// The floor for the above: a bare XShmGetImage + tjCompress2 loop on the same display.
void BM_BareShmGetImageAndCompress(benchmark::State& st) {
  bench::BareCapture bare(g_desktop->display, 1920, 1080);
  FrameMeter m(st);
  for (auto _ : st) {
    bare.Capture();
    benchmark::DoNotOptimize(bare.Encode());
  }
  m.Report();
}
BENCHMARK(BM_BareShmGetImageAndCompress)->Unit(benchmark::kMillisecond)->MinTime(4);

// Capture alone (bounds query + XShmGetImage into the reused segment).
void BM_CaptureOnly(benchmark::State& st) {
  X11Display d(g_desktop->display);
  Image img;
  FrameMeter m(st);
  for (auto _ : st) {
    Rect b = d.Bounds(0);
    if (!d.Capture(b, img).ok()) {
      st.SkipWithError("capture failed");
      break;
    }
  }
  m.Report();
}
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond)->MinTime(4);

// The physical floor of a capture: copying the same 8 MB once.
void BM_Memcpy8MB(benchmark::State& st) {
  std::vector<uint8_t> a(1920 * 1080 * 4, 1), b(1920 * 1080 * 4);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_Memcpy8MB)->Unit(benchmark::kMicrosecond);

// One captured busy frame, for the encoder and scaler benchmarks.
Image& busyFrame() {
  static Image img = [] {
    Image i;
    X11Display d(g_desktop->display);
    (void)d.Capture(Rect{0, 0, 1920, 1080}, i);
    Image copy;
    copy.Allocate(i.width(), i.height(), i.order());
    for (int y = 0; y < i.height(); ++y)
      std::memcpy(copy.data() + static_cast<size_t>(y) * copy.stride(), i.data() + static_cast<size_t>(y) * i.stride(),
                  static_cast<size_t>(i.width()) * 4);
    return copy;
  }();
  return img;
}

void BM_JpegEncode1080p(benchmark::State& st) {
  JpegEncoder enc;
  for (auto _ : st) benchmark::DoNotOptimize(enc.Encode(busyFrame(), 70));
}
BENCHMARK(BM_JpegEncode1080p)->Unit(benchmark::kMillisecond);

void BM_Scale1080pTo540p(benchmark::State& st) {
  Image out;
  for (auto _ : st) benchmark::DoNotOptimize(ScaleImage(busyFrame(), 960, 540, out));
}
BENCHMARK(BM_Scale1080pTo540p)->Unit(benchmark::kMicrosecond);

// A backend that shows the same still picture without copying it again: after the first
// capture the picture is already in place, so CaptureFrame's cost is the tile comparison.
class StillBackend : public DisplayBackend {
 public:
  int NumDisplays() override { return 1; }
  Rect Bounds(int) override { return {0, 0, 1920, 1080}; }
  Error Capture(const Rect& r, Image& dst) override {
    if (dst.width() == r.Width() && dst.height() == r.Height() && !dst.storage()) return {};
    dst.Allocate(r.Width(), r.Height());
    std::memcpy(dst.data(), busyFrame().data(), dst.size());
    return {};
  }
};

void BM_TileCompareStill1080p(benchmark::State& st) {
  DeltaEncoder enc(std::make_shared<StillBackend>(), 70, 1.0, 0);
  (void)enc.CaptureFrame();  // keyframe: the reference
  (void)enc.CaptureFrame();  // fills the second working picture
  int n = 0;
  for (auto _ : st) {
    // Keep clear of the keyframe every 60 captures, so only comparisons are timed.
    if (++n % 50 == 0) {
      st.PauseTiming();
      enc.SetDisplay(0);
      (void)enc.CaptureFrame();
      (void)enc.CaptureFrame();
      st.ResumeTiming();
    }
    auto r = enc.CaptureFrame();
    if (!r.ok() || r->has_value()) {
      st.SkipWithError("a still screen was not skipped");
      break;
    }
  }
}
BENCHMARK(BM_TileCompareStill1080p)->Unit(benchmark::kMicrosecond);

// Send+receive pairs per second between a producer and a consumer thread.
void BM_FrameChanPairs(benchmark::State& st) {
  FrameChan ch(3);
  std::atomic<int64_t> received{0};
  std::jthread consumer([&] {
    while (ch.Recv()) received.fetch_add(1, std::memory_order_relaxed);
  });
  int64_t dropped = 0;
  for (auto _ : st) {
    if (ch.Send(Bytes(64)).dropped) ++dropped;
  }
  ch.Close();
  consumer.join();
  st.SetItemsProcessed(received.load());
  st.counters["dropped%"] = 100.0 * static_cast<double>(dropped) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_FrameChanPairs)->UseRealTime();

// --frames mode for the side-by-side script. Scale 0 means capture alone, no encoding.
int runFrames(int frames, double scale, const std::string& display) {
  auto backend = std::make_shared<X11Display>(display);
  ScreenCapture sc(backend);
  sc.SetQuality(70);
  sc.SetScale(scale);
  Image img;
  auto once = [&] {
    if (scale > 0) return sc.CaptureJPEG().ok();
    return backend->Capture(backend->Bounds(0), img).ok();
  };
  if (!once()) return 1;
  double c0 = processCpuSeconds();
  auto t0 = Clk::now();
  for (int i = 0; i < frames; ++i)
    if (!once()) return 1;
  double wall = std::chrono::duration<double>(Clk::now() - t0).count();
  std::printf("frames=%d cpu_s=%.4f wall_s=%.4f\n", frames, processCpuSeconds() - c0, wall);
  return 0;
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--paint") return tolvex::runPainter(argv[2]);
  if (argc >= 7 && std::string(argv[1]) == "--frames")
    return tolvex::runFrames(std::atoi(argv[2]), std::atof(argv[4]), argv[6]);
  benchmark::Initialize(&argc, argv);
  tolvex::Desktop desktop;
  if (!desktop.Start("/proc/self/exe")) {
    std::fprintf(stderr, "capture_bench: Xvfb did not start\n");
    return 1;
  }
  tolvex::g_desktop = &desktop;
  std::fprintf(stderr, "Xvfb %s, idle CPU with the painter: %.1f%%\n", desktop.display.c_str(),
               desktop.idleRate * 100);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
