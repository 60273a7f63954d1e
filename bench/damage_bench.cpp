// SPDX-License-Identifier: Apache-2.0
// What frames cost when capture follows damage, each figure beside the bare
// XShmGetImage + tjCompress2 loop measured in the same run, on a private 1920x1080 Xvfb
// showing a busy, photo-like wallpaper. CPU is this process (all threads) plus the X server
// (from /proc/<pid>/stat); the cost of the test's own drawing in the X server is measured
// alone first and taken off.
//
//   damage_bench [--still-seconds N]     (default 60)
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/delta.hpp"
#include "capture/fake_display.hpp"
#include "capture/jpeg_splice.hpp"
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

using Clk = std::chrono::steady_clock;
// Screen size shared by the Xvfb, the painter's pixmaps and the bare capture.
constexpr int W = 1920, H = 1080;

// Global so that measure can read the X server's CPU time through its pid.
std::unique_ptr<testing::Xvfb> g_xvfb;
std::string g_display;

bool startXvfb() {
  g_xvfb = std::make_unique<testing::Xvfb>(W, H);
  if (!g_xvfb->ok()) return false;
  g_display = g_xvfb->display();
  return true;
}

// Draws on the root window from its own connection.
struct Painter {
  // busy holds two full-screen wallpapers kept in the X server. line drives the position and text
  // of TextLine.
  Display* dpy = nullptr;
  Window root = 0;
  GC gc = nullptr;
  Pixmap busy[2] = {0, 0};
  std::mt19937 rng{7};
  int line = 0;

  // Both wallpapers are built in pixmaps once, from one generator seeded with 7. The 0.3 × k shift
  // in fx makes them differ, so switching between them changes every pixel. The first is then
  // painted.
  bool Open() {
    dpy = XOpenDisplay(g_display.c_str());
    if (!dpy) return false;
    int scr = DefaultScreen(dpy);
    root = RootWindow(dpy, scr);
    gc = XCreateGC(dpy, root, 0, nullptr);
    XSetSubwindowMode(dpy, gc, IncludeInferiors);
    if (XFontStruct* f = XLoadQueryFont(dpy, "fixed")) XSetFont(dpy, gc, f->fid);
    for (int k = 0; k < 2; ++k) {
      std::vector<uint32_t> px(static_cast<size_t>(W) * H);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          double fx = x / double(W) + 0.3 * k, fy = y / double(H);
          int r = int(128 + 100 * std::sin(6 * fx + 2 * fy)) + int(rng() % 24) - 12;
          int g = int(128 + 100 * std::sin(3 * fy + 5 * fx * fy)) + int(rng() % 24) - 12;
          int b = int(128 + 100 * std::cos(4 * fx - 3 * fy)) + int(rng() % 24) - 12;
          px[static_cast<size_t>(y) * W + x] = (std::clamp(r, 0, 255) << 16) | (std::clamp(g, 0, 255) << 8) |
                                               std::clamp(b, 0, 255);
        }
      busy[k] = XCreatePixmap(dpy, root, W, H, DefaultDepth(dpy, scr));
      XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()), W,
                                 H, 32, 0);
      XPutImage(dpy, busy[k], gc, img, 0, 0, 0, 0, W, H);
      // The pixels belong to the vector, so data is cleared first; that stops XDestroyImage from
      // freeing them.
      img->data = nullptr;
      XDestroyImage(img);
    }
    Full(0);
    return true;
  }
  // Every pixel changes.
  void Full(int k) {
    // k & 1 picks the pixmap, so calling with 0, 1, 2, … alternates the two wallpapers.
    XCopyArea(dpy, busy[k & 1], root, gc, 0, 0, W, H, 0, 0);
    // XSync ensures the server has finished drawing before the caller captures, and that the
    // drawing's server CPU falls inside the caller's measurement.
    XSync(dpy, False);
  }
  // One 16-pixel line of a terminal changes.
  void TextLine() {
    int y = 200 + (line++ % 40) * 16;
    XSetForeground(dpy, gc, 0x101418);
    XFillRectangle(dpy, root, gc, 0, y, W, 16);
    XSetForeground(dpy, gc, 0xd8d8d8);
    std::string text = "$ make -j2 src/capture/screen.cpp [ " + std::to_string(line) + "%] Building CXX object ok";
    XDrawString(dpy, root, gc, 4, y + 12, text.c_str(), static_cast<int>(text.size()));
    XSync(dpy, False);
  }
};

// Totals over one run, with figures per frame derived from them. measure always runs the body at
// least once, so frames is never zero. corePct example: 0.5 s of CPU in 10 s of wall time is 5%.
struct Cost {
  double agent = 0, xsrv = 0, wall = 0;
  int frames = 0;
  double agentMs() const { return agent / frames * 1e3; }
  double xMs() const { return xsrv / frames * 1e3; }
  double totalMs() const { return (agent + xsrv) / frames * 1e3; }
  double fps() const { return frames / wall; }
  double corePct() const { return (agent + xsrv) / wall * 100; }
};

// Runs body n times (or for `seconds`), measuring this process and the X server.
Cost measure(int n, double seconds, const std::function<void(int)>& body) {
  // agent is CPU time of the whole process, so encoder threads count too. xsrv is the X server's
  // utime + stime.
  double a0 = tolvex::bench::processCpuSeconds(), x0 = tolvex::bench::procCpuSeconds(g_xvfb->pid());
  auto t0 = Clk::now();
  Cost c;
  // n == 0 removes the count limit. The time limit is checked after each body call, so the last
  // frame may run past it.
  for (int i = 0; n == 0 || i < n; ++i) {
    body(i);
    ++c.frames;
    if (seconds > 0 && std::chrono::duration<double>(Clk::now() - t0).count() >= seconds) break;
  }
  c.wall = std::chrono::duration<double>(Clk::now() - t0).count();
  c.agent = tolvex::bench::processCpuSeconds() - a0;
  c.xsrv = tolvex::bench::procCpuSeconds(g_xvfb->pid()) - x0;
  return c;
}

// Keeps a result from being optimised away.
template <typename T>
void keep(const T& v) {
  // The empty asm takes v's address and clobbers memory, so the compiler must assume v is read and
  // cannot drop the computation.
  asm volatile("" : : "g"(&v) : "memory");
}

void sleepUntil(Clk::time_point t) { std::this_thread::sleep_until(t); }

int run(double stillSeconds) {
  // Line-buffered, so each result appears as soon as it is printed, even when stdout is piped.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!startXvfb()) {
    std::fprintf(stderr, "damage_bench: Xvfb did not start\n");
    return 1;
  }
  Painter paint;
  if (!paint.Open()) return 1;
  std::printf("Xvfb %s 1920x1080, busy wallpaper; CPU = this process + X server\n\n", g_display.c_str());
  // 1e9 / 30 = 33,333,333 ns per frame.
  const auto tick = std::chrono::nanoseconds(1'000'000'000 / 30);

  // ---- the bare loop ----
  auto barePtr = std::make_unique<bench::BareCapture>(g_display, W, H);
  bench::BareCapture& bare = *barePtr;
  // One capture and encode outside the measurement, as warm-up.
  bare.Capture();
  bare.Encode();
  Cost bareFrame = measure(120, 0, [&](int) {
    bare.Capture();
    bare.Encode();
  });
  Cost bareCapture = measure(300, 0, [&](int) { bare.Capture(); });
  std::printf("bare loop: capture+encode %.2f ms/frame (agent %.2f, X %.2f), %.1f fps; capture alone %.3f ms\n",
              bareFrame.totalMs(), bareFrame.agentMs(), bareFrame.xMs(), bareFrame.fps(), bareCapture.totalMs());
  // ms per frame × 30 frames/s ÷ 1000 ms × 100% is ms × 3. For example, 12 ms per frame gives 36%
  // of a core.
  const double bare30 = bareFrame.totalMs() * 30 / 10;  // % of a core at 30 fps

  auto backend = std::make_shared<X11Display>(g_display);

  // ---- capture alone ----
  {
    Image img;
    (void)backend->Capture(backend->Bounds(0), img);
    Cost c = measure(300, 0, [&](int) { (void)backend->Capture(backend->Bounds(0), img); });
    std::printf("capture alone (bounds + XShmGetImage): %.3f ms = %.3fx bare\n", c.totalMs(),
                c.totalMs() / bareCapture.totalMs());
  }

  // ---- restart markers: bytes ----
  {
    // The bool chooses two threads (true) or one (false), as in the encoder comparison below. Here
    // it sizes the spliced output against tjCompress2's output for the same screen.
    SplicedJpegEncoder enc(false);
    Image img;
    (void)backend->Capture(backend->Bounds(0), img);
    auto j = enc.Encode(img, 70, nullptr);
    bare.Capture();
    const unsigned long plain = bare.Encode();
    std::printf("JPEG bytes with a restart marker per MCU row: %zu vs %lu without (%+.2f%%)\n", j->size(), plain,
                (static_cast<double>(j->size()) / static_cast<double>(plain) - 1) * 100);
  }

  // ---- the encoders alone on one captured busy frame ----
  {
    Image img;
    (void)backend->Capture(backend->Bounds(0), img);
    bare.Capture();
    // tjCompress2 runs on bare's own capture, while the spliced encoders use the picture captured
    // through the backend; the screen is the same still wallpaper.
    Cost tj = measure(60, 0, [&](int) { bare.Encode(); });
    SplicedJpegEncoder one(false), two(true);
    Cost s1 = measure(60, 0, [&](int) { keep(one.Encode(img, 70, nullptr)); });
    Cost s2 = measure(60, 0, [&](int) { keep(two.Encode(img, 70, nullptr)); });
    std::printf("encode alone, 1080p q70: tjCompress2 %.2f ms CPU (%.2f wall); spliced, one thread %.2f CPU (%.2f "
                "wall); two threads %.2f CPU (%.2f wall)\n",
                tj.agentMs(), tj.wall / tj.frames * 1e3, s1.agentMs(), s1.wall / s1.frames * 1e3, s2.agentMs(),
                s2.wall / s2.frames * 1e3);
  }

  // ---- still screen, 30 fps ----
  {
    // The first capture and a 300 ms pause fall outside the measurement. Each frame then sleeps
    // until an absolute deadline that advances by one tick, so capture time does not stretch the
    // 30 fps pacing.
    ScreenCapture sc(backend);
    sc.SetQuality(70);
    (void)sc.CaptureJPEG();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto next = Clk::now();
    Cost c = measure(0, stillSeconds, [&](int) {
      auto j = sc.CaptureJPEG();
      keep(j);
      next += tick;
      sleepUntil(next);
    });
    std::printf("still screen, whole-frame mode, %.0f s at 30 fps: %.3f%% of a core (agent %.3f s, X %.3f s; bare "
                "loop at 30 fps: %.1f%%; ratio %.4f)\n",
                c.wall, c.corePct(), c.agent, c.xsrv, bare30, c.corePct() / bare30);
  }
  {
    // The first CaptureFrame outside the measurement produces the keyframe. On a still screen, the
    // ones after it return a value only when a keyframe is due.
    DeltaEncoder enc(backend, 70, 1.0, 0);
    (void)enc.CaptureFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int sent = 0;
    Cost c = measure(0, stillSeconds, [&](int) {
      auto r = enc.CaptureFrame();
      if (r.ok() && r->has_value()) {
        ++sent;
        std::this_thread::sleep_for(tick);
      } else {
        // As the capture worker does: sleep until a change or the keyframe is due.
        int left = enc.CyclesToKeyframe();
        auto t0 = Clk::now();
        // Waits at most left − 1 ticks, and at least 1. Whole ticks slept are credited as idle
        // cycles, capped at left − 1. For example, with left = 60 the wait is up to 59 ticks
        // (≈1.97 s), 1.97 s / 33.3 ms gives 59 idle cycles, and the keyframe cycle itself is left
        // to CaptureFrame. When nothing changed and left ≤ 1, none are credited.
        bool changed = enc.WaitForChange(tick * std::max(1, left - 1), {});
        long long idle = (Clk::now() - t0) / tick;
        if (!changed && left <= 1) idle = 0;
        enc.CountIdleCycles(static_cast<int>(std::min<long long>(idle, std::max(0, left - 1))));
      }
    });
    std::printf("still screen, tile-change mode, %.0f s at 30 fps: %.3f%% of a core (agent %.3f s, X %.3f s; %d "
                "keyframes sent; ratio to bare %.4f)\n",
                c.wall, c.corePct(), c.agent, c.xsrv, sent, c.corePct() / bare30);
  }

  // ---- drawing alone, to take it off the scenes below ----
  Cost drawLine = measure(200, 0, [&](int) { paint.TextLine(); });
  // Full(i) alternates the wallpapers, so each call repaints every pixel. This cost and the text
  // line's are later taken off the scenes that draw.
  Cost drawFull = measure(60, 0, [&](int i) { paint.Full(i); });
  std::printf("drawing alone: text line %.3f ms, full screen %.3f ms (X + this process)\n", drawLine.totalMs(),
              drawFull.totalMs());

  // ---- one text line per frame ----
  {
    // Each frame draws one line, waits up to 1 s for the capture to see a change, then captures
    // and encodes.
    ScreenCapture sc(backend);
    sc.SetQuality(70);
    (void)sc.CaptureJPEG();
    Cost c = measure(200, 0, [&](int) {
      paint.TextLine();
      (void)sc.WaitForChange(std::chrono::seconds(1), {});
      auto j = sc.CaptureJPEG();
      keep(j);
    });
    double per = c.totalMs() - drawLine.totalMs();
    std::printf("one 16-px text line per frame: %.3f ms per frame = %.1f%% of a bare capture+encode\n", per,
                per / bareFrame.totalMs() * 100);
  }

  // ---- full motion ----
  {
    Cost b = measure(60, 0, [&](int i) {
      paint.Full(i);
      bare.Capture();
      bare.Encode();
    });
    // Every row is damaged: the grabber's path is a whole capture and an encode of all rows
    // on two threads (driven directly here, so the timing does not include waiting for the
    // damage report of the drawing this loop itself just did).
    Image img;
    SplicedJpegEncoder enc(true);
    Cost o = measure(60, 0, [&](int i) {
      paint.Full(i);
      (void)backend->Capture(backend->Bounds(0), img);
      keep(enc.Encode(img, 70, nullptr));
    });
    // Drawing's CPU and wall time per frame are subtracted. fps is 1 / wall seconds per frame; for
    // example, 0.02 s gives 50 fps.
    double bareMs = b.totalMs() - drawFull.totalMs(), oursMs = o.totalMs() - drawFull.totalMs();
    double bareWall = b.wall / b.frames - drawFull.wall / drawFull.frames;
    double oursWall = o.wall / o.frames - drawFull.wall / drawFull.frames;
    std::printf("full motion: bare %.1f fps, ours (two threads) %.1f fps = %.2fx; CPU per frame bare %.2f ms, ours "
                "%.2f ms = %.3fx\n",
                1000 / (bareWall * 1e3), 1000 / (oursWall * 1e3), bareWall / oursWall, bareMs, oursMs,
                oursMs / bareMs);
  }

  // ---- change to frame after one second of idle ----
  {
    // A worker thread that loops like the capture worker. lastFrame holds the steady_clock count
    // of the newest produced frame, as an atomic integer the main thread can poll.
    auto enc = std::make_shared<DeltaEncoder>(backend, 70, 1.0, 0);
    (void)enc->CaptureFrame();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> lastFrame{0};
    std::jthread worker([&] {
      while (!stop) {
        auto r = enc->CaptureFrame();
        if (r.ok() && r->has_value()) {
          lastFrame = Clk::now().time_since_epoch().count();
          std::this_thread::sleep_for(tick);
        } else {
          (void)enc->WaitForChange(tick, {});
        }
      }
    });
    std::vector<double> lat;
    // 15 trials of one second idle, then one text line. The main thread spins until lastFrame
    // moves or 2 s pass. After sorting, lat[7] is the median.
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      int64_t before = lastFrame;
      auto t0 = Clk::now();
      paint.TextLine();
      while (lastFrame == before && Clk::now() - t0 < std::chrono::seconds(2)) std::this_thread::yield();
      lat.push_back(std::chrono::duration<double, std::milli>(Clk::time_point(Clk::duration(lastFrame.load())) - t0)
                        .count());
    }
    // The worker is stopped before the encode-only timing, so it does not compete for the CPU.
    stop = true;
    worker.join();
    std::sort(lat.begin(), lat.end());
    // The encode of the changed rows alone: two MCU rows of the busy picture.
    Image img;
    (void)backend->Capture(backend->Bounds(0), img);
    // A warm-up encode first. Rows 200 to 232 are two 16-row MCU rows, the first band that
    // TextLine draws in.
    SplicedJpegEncoder se(false);
    (void)se.Encode(img, 70, nullptr);
    std::vector<RowRange> rows{{200, 232}};
    Cost e = measure(200, 0, [&](int) { keep(se.Encode(img, 70, &rows)); });
    std::printf("screen change to frame after 1 s idle (tile mode): median %.2f ms (min %.2f, max %.2f); encode of "
                "the changed rows %.3f ms\n",
                lat[lat.size() / 2], lat.front(), lat.back(), e.agentMs());
  }

  // ---- tile compare of damaged tiles ----
  {
    // A solid-colour fake display keeps the X server out of the figure. Each frame damages one
    // 16-row band, cycling through 60 bands (rows 0 to 960), and only this process's CPU is
    // reported.
    auto fake = std::make_shared<FakeDisplay>();
    fake->EnableChanges();
    fake->AddDisplay({0, 0, W, H}, 0xff406080);
    DeltaEncoder enc(fake, 70, 1.0, 0);
    (void)enc.CaptureFrame();
    Cost c = measure(2000, 0, [&](int i) {
      fake->Damage({0, (i % 60) * 16, W, (i % 60) * 16 + 16});
      keep(enc.CaptureFrame());
    });
    std::printf("tile compare of one damaged 16-row band (incl. copying it): %.4f ms = %.2f%% of a bare encode\n",
                c.agentMs(), c.agentMs() / bareFrame.totalMs() * 100);
  }
  // Teardown closes the bare capture's connection and segment, then the painter's connection, then
  // the backend, and stops the Xvfb last.
  barePtr.reset();
  XCloseDisplay(paint.dpy);
  backend.reset();
  g_xvfb.reset();
  return 0;
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) {
  double still = 60;
  // --still-seconds is the only option. It needs a following argument, and without one the default
  // of 60 s stays.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--still-seconds") still = std::atof(argv[i + 1]);
  return tolvex::run(still);
}
