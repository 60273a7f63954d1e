// SPDX-License-Identifier: Apache-2.0
// The X11 backend, the grabber and the tile-change encoder on a real Xvfb, with the JPEGs
// checked by an independent decoder (djpeg).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "capture/delta.hpp"
#include "capture/screen.hpp"
#include "capture/x11_display.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

#if defined(__SANITIZE_THREAD__)
// When a connection breaks and the exit handler returns, libX11 releases the display lock
// inside its I/O error path and the failing call releases it again. That is inside Xlib,
// on a display we never touch again; everything else stays checked.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so.6\nmutex:libXrandr.so.2\n"; }
#endif

namespace tolvex {
namespace {

using testing::Child;
using testing::TempDir;
using testing::Xvfb;

// A decoded picture, R,G,B per pixel.
struct Ppm {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> At(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Decodes with djpeg, a separate program, so our encoder is not checked by itself.
std::optional<Ppm> djpeg(const Bytes& jpeg) {
  TempDir dir;
  std::string in = dir.path() + "/f.jpg", out = dir.path() + "/f.ppm";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  Child c({"djpeg", "-ppm", "-outfile", out, in}, {});
  auto st = c.Wait(std::chrono::seconds(30));
  if (!st || *st != 0) return std::nullopt;
  std::ifstream f(out, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Ppm p;
  f >> magic >> p.w >> p.h >> maxval;
  f.get();
  if (magic != "P6" || maxval != 255) return std::nullopt;
  p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
  f.read(reinterpret_cast<char*>(p.rgb.data()), p.rgb.size());
  return p;
}

void expectColour(const Ppm& p, int x, int y, uint32_t rgb, const char* what) {
  auto c = p.At(x, y);
  EXPECT_NEAR(c[0], (rgb >> 16) & 0xff, 8) << what << " red at " << x << "," << y;
  EXPECT_NEAR(c[1], (rgb >> 8) & 0xff, 8) << what << " green at " << x << "," << y;
  EXPECT_NEAR(c[2], rgb & 0xff, 8) << what << " blue at " << x << "," << y;
}

// A small X client that paints rectangles straight onto the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void Fill(int x, int y, int w, int h, uint32_t rgb) {
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetSubwindowMode(dpy_, gc, IncludeInferiors);
    XSetForeground(dpy_, gc, rgb);  // 24-bit TrueColor: the pixel value is 0xRRGGBB
    XFillRectangle(dpy_, root, gc, x, y, w, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

#define REQUIRE_XVFB(x)                                \
  if (!(x).ok()) GTEST_SKIP() << "Xvfb did not start"; \
  do {                                                 \
  } while (0)

TEST(X11Display, OneScreenCaptureAndScale) {
  Xvfb x(1920, 1080);
  REQUIRE_XVFB(x);
  Painter paint(x.display());
  ASSERT_TRUE(paint.ok());
  paint.Fill(0, 0, 1920, 1080, 0x2050c0);
  paint.Fill(100, 100, 200, 200, 0xe01010);  // red square near the top left
  auto backend = std::make_shared<X11Display>(x.display());
  ASSERT_EQ(backend->NumDisplays(), 1);
  EXPECT_EQ(backend->Bounds(0), (Rect{0, 0, 1920, 1080}));

  ScreenCapture sc(backend);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(1920, 1080));
  sc.SetQuality(90);
  Result<Bytes> jpeg = sc.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  EXPECT_TRUE(backend->UsingShm());
  auto p = djpeg(*jpeg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 1920);
  EXPECT_EQ(p->h, 1080);
  expectColour(*p, 960, 540, 0x2050c0, "background");
  expectColour(*p, 200, 200, 0xe01010, "square");

  sc.SetScale(0.5);
  jpeg = sc.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  p = djpeg(*jpeg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 960);
  EXPECT_EQ(p->h, 540);
  expectColour(*p, 480, 270, 0x2050c0, "background");
  expectColour(*p, 100, 100, 0xe01010, "square");
}

TEST(X11Display, TwoMonitors) {
  Xvfb x(3200, 1080);
  REQUIRE_XVFB(x);
  ASSERT_TRUE(x.SetMonitors({{1920, 1080, 0, 0}, {1280, 1024, 1920, 0}}));
  Painter paint(x.display());
  paint.Fill(0, 0, 3200, 1080, 0x000000);
  paint.Fill(1920, 0, 1280, 1024, 0x10c020);      // the second monitor green
  paint.Fill(1920 + 40, 1000, 64, 24, 0xf0f0f0);  // a white bar at its bottom edge
  auto backend = std::make_shared<X11Display>(x.display());
  ScreenCapture sc(backend);
  std::vector<MonitorInfo> want{{0, "Ekran 1", 1920, 1080, true}, {1, "Ekran 2", 1280, 1024, false}};
  EXPECT_EQ(sc.GetMonitorList(), want);

  sc.SetDisplay(1);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(1280, 1024));
  EXPECT_EQ(sc.GetDisplayOffset(), std::make_pair(1920, 0));
  sc.SetQuality(90);
  Result<Bytes> jpeg = sc.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  auto p = djpeg(*jpeg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 1280);
  EXPECT_EQ(p->h, 1024);
  expectColour(*p, 2, 2, 0x10c020, "monitor 2 top left");
  expectColour(*p, 72, 1012, 0xf0f0f0, "bar");
  expectColour(*p, 1277, 1021, 0x10c020, "monitor 2 bottom right");
}

TEST(X11Display, XGetImageFallbackGivesTheSamePicture) {
  Xvfb x(640, 480);
  REQUIRE_XVFB(x);
  Painter paint(x.display());
  paint.Fill(0, 0, 640, 480, 0x303030);
  paint.Fill(320, 0, 320, 480, 0xc0a000);
  X11Display shm(x.display()), plain(x.display());
  plain.DisableShm();
  Image a, b;
  Rect r{0, 0, 640, 480};
  ASSERT_TRUE(shm.Capture(r, a).ok());
  ASSERT_TRUE(plain.Capture(r, b).ok());
  EXPECT_TRUE(shm.UsingShm());
  EXPECT_FALSE(plain.UsingShm());
  EXPECT_EQ(b.storage(), nullptr);
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (int y = 0; y < 480; ++y)
    for (int xx = 0; xx < 640; ++xx)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(a.data()[y * a.stride() + xx * 4 + c], b.data()[y * b.stride() + xx * 4 + c]);
  // BGRX in memory: the right half's bytes are B 0x00, G 0xa0, R 0xc0.
  EXPECT_EQ(a.order(), PixelOrder::BGRX);
  EXPECT_EQ(a.data()[100 * a.stride() + 400 * 4 + 0], 0x00);
  EXPECT_EQ(a.data()[100 * a.stride() + 400 * 4 + 1], 0xa0);
  EXPECT_EQ(a.data()[100 * a.stride() + 400 * 4 + 2], 0xc0);
}

// The capture worker grabs while the message loop lists and switches displays, and another
// connection in the process keeps causing protocol errors: each error reaches the call that
// caused it, on its own connection.
TEST(X11Display, ConcurrentUseAndErrors) {
  Xvfb x(1280, 480);
  REQUIRE_XVFB(x);
  ASSERT_TRUE(x.SetMonitors({{640, 480, 0, 0}, {640, 480, 640, 0}}));
  auto backend = std::make_shared<X11Display>(x.display());
  ScreenCapture sc(backend);
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0}, errors{0};
  std::jthread worker([&] {
    while (!stop) {
      Result<Bytes> jpeg = sc.CaptureJPEG();
      EXPECT_TRUE(jpeg.ok()) << jpeg.error().text();
      ++frames;
    }
  });
  std::jthread faulty([&] {
    X11Display other(x.display());
    Image img;
    while (!stop) {
      if (!other.Capture(Rect{1200, 0, 1400, 100}, img).ok()) ++errors;
    }
  });
  for (int i = 0; i < 100; ++i) {
    sc.SetDisplay(i % 2);
    EXPECT_EQ(sc.GetMonitorList().size(), 2u);
    (void)sc.GetDisplayOffset();
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return frames > 20 && errors > 20; }, std::chrono::seconds(60)));
  stop = true;
  worker.join();
  faulty.join();
}

TEST(X11Display, RectangleOutsideTheScreenIsAnError) {
  Xvfb x(640, 480);
  REQUIRE_XVFB(x);
  for (bool use_shm : {true, false}) {
    X11Display d(x.display());
    if (!use_shm) d.DisableShm();
    Image img;
    Error err = d.Capture(Rect{600, 0, 800, 100}, img);
    EXPECT_FALSE(err.ok()) << use_shm;
    // The connection stays usable after the protocol error.
    EXPECT_TRUE(d.Capture(Rect{0, 0, 640, 480}, img).ok()) << use_shm;
    EXPECT_EQ(d.NumDisplays(), 1);
  }
}

// Segment ids listed in /proc/sysvipc/shm, with the pid that created each.
std::map<long, long> sharedSegments() {
  std::map<long, long> ids;
  std::ifstream f("/proc/sysvipc/shm");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    long key, shmid, perms, size, cpid;
    if (in >> key >> shmid >> perms >> size >> cpid) ids[shmid] = cpid;
  }
  return ids;
}

// The segment is private to our user and already marked for removal while in use. Only
// segments that appear during the capture count: a segment some other program leaked may
// carry a creator pid that the system has since handed to us.
TEST(X11Display, SharedSegmentIsPrivateAndMarkedForRemoval) {
  Xvfb x(320, 240);
  REQUIRE_XVFB(x);
  const std::map<long, long> before = sharedSegments();
  X11Display d(x.display());
  Image img;
  ASSERT_TRUE(d.Capture(Rect{0, 0, 320, 240}, img).ok());
  ASSERT_TRUE(d.UsingShm());
  int ours = 0;
  for (const auto& [shmid, cpid] : sharedSegments()) {
    if (cpid != getpid() || before.contains(shmid)) continue;
    ++ours;
    shmid_ds ds{};
    ASSERT_EQ(shmctl(static_cast<int>(shmid), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "segment not marked for removal";
    EXPECT_EQ(ds.shm_nattch, 2u);  // us and the X server
  }
  EXPECT_EQ(ours, 1);
}

TEST(X11Display, NoServerMeansNoDisplaysAndFailingCaptures) {
  auto backend = std::make_shared<X11Display>(":987");
  EXPECT_EQ(backend->NumDisplays(), 0);
  EXPECT_EQ(backend->Bounds(0), Rect{});
  ScreenCapture sc(backend);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(1920, 1080));
  EXPECT_TRUE(sc.GetMonitorList().empty());
  Result<Bytes> jpeg = sc.CaptureJPEG();
  EXPECT_FALSE(jpeg.ok());
}

// Starts Xvfb on a given display number and waits for its socket.
std::optional<Child> startXvfbAt(const std::string& display, const std::string& screen) {
  std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
  Child::Options o;
  o.stderrPath = "/dev/null";
  Child c({"Xvfb", display, "-screen", "0", screen, "-noreset", "-nolisten", "tcp"}, o);
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) usleep(10000);
  if (!std::filesystem::exists(sock)) return std::nullopt;
  return c;
}

TEST(X11Display, ConnectionLossFailsCapturesAndLaterOnesReconnect) {
  // A display number of our own, so that no other server takes it while ours is down.
  std::string name = ":" + std::to_string(600 + getpid() % 300);
  auto first = startXvfbAt(name, "640x480x24");
  if (!first) GTEST_SKIP() << "could not start Xvfb on " << name;
  auto backend = std::make_shared<X11Display>(name);
  ScreenCapture sc(backend);
  ASSERT_TRUE(sc.CaptureJPEG().ok());
  Image keep;  // a segment still held when the connection goes
  ASSERT_TRUE(backend->Capture(Rect{0, 0, 64, 64}, keep).ok());

  first->Stop();  // the server goes away
  // The capture worker sees the loss; the message loop asks next, from another thread.
  std::jthread worker([&] {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sc.CaptureJPEG().ok());
  });
  worker.join();
  EXPECT_EQ(backend->NumDisplays(), 0);

  auto again = startXvfbAt(name, "800x600x24");
  if (!again) GTEST_SKIP() << "could not restart Xvfb on " << name;
  EXPECT_TRUE(testing::WaitUntil([&] { return sc.CaptureJPEG().ok(); }, std::chrono::seconds(10)));
  EXPECT_EQ(backend->NumDisplays(), 1);
  Result<Bytes> jpeg = sc.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok());
  auto p = djpeg(*jpeg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 800);  // captured at the new server's size; only GetResolution lags
  EXPECT_EQ(sc.GetResolution(), std::make_pair(640, 480));
  keep = Image();  // releasing an old connection's segment is harmless
  again->Stop();
}

TEST(DeltaEncoder, StillScreenSkipsAndPaintedRectangleIsSent) {
  Xvfb x(1920, 1080);
  REQUIRE_XVFB(x);
  Painter paint(x.display());
  paint.Fill(0, 0, 1920, 1080, 0x404040);
  auto backend = std::make_shared<X11Display>(x.display());
  for (double scale : {1.0, 0.5}) {
    DeltaEncoder enc(backend, 70, scale, 0);
    auto r = enc.CaptureFrame();
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_TRUE((*r)->frame.IsKeyframe);
    for (int i = 0; i < 5; ++i) {
      r = enc.CaptureFrame();
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->has_value()) << "still screen, capture " << i + 2;
    }
    paint.Fill(200, 200, 100, 100, 0xffffff);  // tiles (3..4, 3..4) at scale 1, (1..2, 1..2) at 0.5
    ASSERT_TRUE(enc.WaitForChange(std::chrono::seconds(10), {}));
    r = enc.CaptureFrame();
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_FALSE((*r)->frame.IsKeyframe);
    EXPECT_EQ((*r)->frame.ChangedTiles, 4);  // 2 × 2 tiles at either scale
    auto p = djpeg((*r)->jpeg);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->w, scale == 1.0 ? 1920 : 960);
    expectColour(*p, static_cast<int>(250 * scale), static_cast<int>(250 * scale), 0xffffff, "rectangle");
    paint.Fill(200, 200, 100, 100, 0x404040);
  }
}

// Damage on the root window drives the grabber: a still screen gives the same bytes again,
// a painted rectangle is captured in its rows only, and the spliced picture equals a whole
// capture and encode.
TEST(X11Display, DamageDrivesCapture) {
  Xvfb x(1000, 700);
  REQUIRE_XVFB(x);
  Painter paint(x.display());
  paint.Fill(0, 0, 1000, 700, 0x203040);
  for (int i = 0; i < 20; ++i) paint.Fill(i * 47, i * 31, 60, 20, 0x102030u * (i + 1));
  auto backend = std::make_shared<X11Display>(x.display());
  for (double scale : {1.0, 0.5}) {
    SCOPED_TRACE(scale);
    ScreenCapture sc(backend);
    ASSERT_TRUE(sc.TracksChanges());
    sc.SetQuality(80);
    sc.SetScale(scale);
    auto first = sc.CaptureJPEG();
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto again = sc.CaptureJPEG();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);

    uint32_t colours[] = {0xe01010, 0x10e010, 0x1010e0};
    for (int i = 0; i < 3; ++i) {
      paint.Fill(300 + 50 * i, 211 + 90 * i, 120, 37, colours[i]);
      ASSERT_TRUE(sc.WaitForChange(std::chrono::seconds(10), {}));
      // Let the rest of the drawing's damage arrive too.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto jpeg = sc.CaptureJPEG();
      ASSERT_TRUE(jpeg.ok());
      auto p = djpeg(*jpeg);
      ASSERT_TRUE(p);
      expectColour(*p, static_cast<int>((360 + 50 * i) * scale), static_cast<int>((230 + 90 * i) * scale), colours[i],
                   "painted");
      ScreenCapture whole(backend);
      whole.SetQuality(80);
      whole.SetScale(scale);
      auto want = whole.CaptureJPEG();
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(*jpeg, *want) << "spliced frame " << i;
    }
    paint.Fill(300, 211, 300, 300, 0x203040);
  }
}

// RandR notifications: a new monitor layout is reported, the list is read again, and a
// selected monitor that disappeared falls back to monitor 0.
TEST(X11Display, LayoutChangesAreReported) {
  Xvfb x(1600, 900);
  REQUIRE_XVFB(x);
  ASSERT_TRUE(x.SetMonitors({{800, 900, 0, 0}, {800, 600, 800, 0}}));
  auto backend = std::make_shared<X11Display>(x.display());
  ScreenCapture sc(backend);
  ASSERT_TRUE(sc.TracksChanges());
  EXPECT_EQ(sc.GetNumDisplays(), 2);
  sc.SetDisplay(1);
  ASSERT_TRUE(sc.CaptureJPEG().ok());
  (void)sc.CheckLayout();

  ASSERT_EQ(x.Run({"xrandr", "--delmonitor", "TOLVEX1"}), 0);
  ScreenCapture::LayoutChange change = ScreenCapture::LayoutChange::Unchanged;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        change = sc.CheckLayout();
        return change != ScreenCapture::LayoutChange::Unchanged;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(change, ScreenCapture::LayoutChange::FellBack);
  EXPECT_EQ(sc.GetCurrentDisplay(), 0);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(800, 900));
  std::vector<MonitorInfo> want{{0, "Ekran 1", 800, 900, true}};
  EXPECT_EQ(sc.GetMonitorList(), want);
  auto jpeg = sc.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok());
  auto p = djpeg(*jpeg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 800);
  EXPECT_EQ(p->h, 900);
}

}  // namespace
}  // namespace tolvex
