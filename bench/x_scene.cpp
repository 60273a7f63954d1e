// SPDX-License-Identifier: Apache-2.0
// Scene pieces for the side-by-side viewer bench (bench/vnc_compare.sh), as one small X client:
//
//   x_scene probe X Y SIZE        a SIZE x SIZE square at (X, Y); every stdin line "RRGGBB"
//                                 repaints it in that colour, then prints two wall times (ms
//                                 since the epoch): before the request and after the X server
//                                 has done it
//   x_scene movie X Y W H FPS     a W x H window at (X, Y) showing a photo-like picture (smooth
//                                 colour fields with grain) that pans every frame, FPS frames/s
//
// Plain Xlib, no window manager needed: windows are override-redirect at the given place.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Window makeWindow(Display* dpy, int x, int y, int w, int h, unsigned long bg) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = bg;
  const int screen = DefaultScreen(dpy);
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                             0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  return win;
}

int runProbe(Display* dpy, int x, int y, int size) {
  Window win = makeWindow(dpy, x, y, size, size, 0x808080);
  std::string line;
  while (std::getline(std::cin, line)) {
    const unsigned long rgb = std::strtoul(line.c_str(), nullptr, 16);
    // The time before the request as well as after the server has done it: a fast viewer can
    // show the change before this process, preempted after XSync, reads the clock again.
    const double before = nowMs();
    XSetWindowBackground(dpy, win, rgb);
    XClearWindow(dpy, win);
    XSync(dpy, False);
    std::printf("%.1f %.1f\n", before, nowMs());
    std::fflush(stdout);
  }
  return 0;
}

int runMovie(Display* dpy, int x, int y, int w, int h, int fps) {
  Window win = makeWindow(dpy, x, y, w, h, 0);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  const int screen = DefaultScreen(dpy);
  if (DefaultDepth(dpy, screen) != 24) {
    std::fprintf(stderr, "x_scene: a 24-bit display is needed\n");
    return 1;
  }
  // A picture twice the window's size: overlapping colour waves plus fixed grain, so it is
  // smooth like a photograph but never flat. The window pans across it on a Lissajous path.
  const int pw = 2 * w;
  const int ph = 2 * h;
  std::vector<uint32_t> picture(static_cast<size_t>(pw) * static_cast<size_t>(ph));
  uint32_t seed = 12345;
  for (int j = 0; j < ph; ++j) {
    for (int i = 0; i < pw; ++i) {
      const double u = i / 97.0;
      const double v = j / 71.0;
      const double a = std::sin(u) + std::sin(v * 1.3) + std::sin((u + v) * 0.7) + std::sin(std::hypot(u - 6, v - 5));
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>((seed >> 24) % 24) - 12;
      auto chan = [&](double phase) {
        const int c = static_cast<int>(127.5 + 110 * std::sin(a * 1.6 + phase)) + grain;
        return static_cast<uint32_t>(c < 0 ? 0 : (c > 255 ? 255 : c));
      };
      picture[static_cast<size_t>(j) * pw + i] = (chan(0.0) << 16) | (chan(2.1) << 8) | chan(4.2);
    }
  }
  std::vector<uint32_t> frame(static_cast<size_t>(w) * static_cast<size_t>(h));
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(frame.data()),
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  const auto period = std::chrono::microseconds(1000000 / (fps > 0 ? fps : 30));
  auto next = std::chrono::steady_clock::now();
  for (long n = 0;; ++n) {
    const double t = static_cast<double>(n) / fps;
    const int ox = static_cast<int>((w - 1) * (0.5 + 0.5 * std::sin(t * 0.9)));
    const int oy = static_cast<int>((h - 1) * (0.5 + 0.5 * std::sin(t * 1.3 + 1.0)));
    for (int j = 0; j < h; ++j) {
      std::memcpy(&frame[static_cast<size_t>(j) * w], &picture[static_cast<size_t>(j + oy) * pw + ox],
                  sizeof(uint32_t) * static_cast<size_t>(w));
    }
    XPutImage(dpy, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy, False);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x_scene: cannot open the display\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "probe" && argc == 5) return runProbe(dpy, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "movie" && argc == 7) {
    return runMovie(dpy, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                    std::atoi(argv[6]));
  }
  std::fprintf(stderr, "usage: x_scene probe X Y SIZE | x_scene movie X Y W H FPS\n");
  return 2;
}
