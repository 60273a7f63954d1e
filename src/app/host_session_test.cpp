// SPDX-License-Identifier: Apache-2.0
// The host session against an in-memory desktop and the gateway's end of a socketpair:
// viewer arrival, display switch, input, files, departure, TOFU, link loss, shutdown.
#include "app/host_session.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/audio_test_support.hpp"
#include "audio/viewer_audio.hpp"
#include "session/session_test_support.hpp"
#include "capture/fake_display.hpp"
#include "support/child.hpp"
#include "input/input_test_support.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"

namespace tolvex::app {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeGatewayEnd;
using tolvex::testing::JpegSize;
using tolvex::testing::Key;
using tolvex::testing::LogCapture;
using tolvex::testing::SplitScreenFrame;

std::pair<int64_t, int64_t> Size(int64_t w, int64_t h) { return {w, h}; }

// The in-memory desktop, with one call of Bounds() that can be held: the one that builds a
// stream's tile encoder (a round trip to the X server on a real desktop).
class HeldDisplay : public DisplayBackend {
 public:
  explicit HeldDisplay(std::shared_ptr<FakeDisplay> d) : d_(std::move(d)) {}
  // The n-th call of Bounds() from now on waits until Release().
  void HoldBoundsCall(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    holdAt_ = n;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int NumDisplays() override { return d_->NumDisplays(); }
  Rect Bounds(int i) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (holdAt_ > 0 && --holdAt_ == 0) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
      }
    }
    return d_->Bounds(i);
  }
  Error Capture(const Rect& r, Image& dst) override { return d_->Capture(r, dst); }

 private:
  std::shared_ptr<FakeDisplay> d_;
  std::mutex mu_;
  std::condition_variable cv_;
  int holdAt_ = 0;
  bool held_ = false;
  bool released_ = false;
};

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigPathForTesting(dir_.path() + "/config.json");
    Config cfg = DefaultConfig();
    cfg.UseTLS = false;
    cfg.DownloadPath = dir_.path() + "/dl";
    ASSERT_TRUE(cfg.Save().ok());
    display_ = std::make_shared<FakeDisplay>();
    sys_.openErrno = ENOENT;  // no uinput here: xdotool takes over
  }
  void TearDown() override {
    if (gw_) gw_->Close();
    if (host_.joinable()) host_.join();
    SetConfigPathForTesting("");
  }

  // Starts runHost on a thread with the gateway's end in gw_.
  void Start(bool useDelta = false, double scale = 1.0, std::optional<TLSResult> tls = std::nullopt) {
    auto [end, conn] = FakeGatewayEnd::Pair("host", "h1");
    gw_ = std::move(end);
    HostEnv env;
    env.newDisplay = [this]() -> std::shared_ptr<DisplayBackend> {
      if (held_) return held_;
      return display_;
    };
    if (loadConfig_) env.loadConfig = loadConfig_;
    if (openAudio_) env.openAudio = openAudio_;
    env.input.sys = &sys_;
    env.input.runner = &runner_;
    env.input.warningOut = [](std::string_view) {};
    env.input.openXTest = tolvex::testing::NoXTest;
    env.hostname = [] { return std::string("box"); };
    env.clipboardRunner = &runner_;  // no clipboard tool: the monitor stays silent
    env.dial = [conn = conn, tls](const std::string&, const std::string&, const std::string&, const std::string&,
                                  const std::string& hash, TLSOptions) -> Result<DialResult> {
      return DialResult{conn, tls};
    };
    host_ = std::jthread([this, useDelta, scale, fps = fps_, env = std::move(env)]() mutable {
      runHostWithEnv("h1", "gw:1", fps, 60, scale, useDelta, std::move(env));
    });
    ASSERT_TRUE(log_.Wait("Bağlantı bekleniyor..."));
  }

  Msg Connect(const std::string& session) {
    auto acc = gw_->Connect(session);
    EXPECT_TRUE(acc.has_value());
    return acc.value_or(Msg{});
  }

  // The next info frame's size.
  std::pair<int64_t, int64_t> NextInfo() {
    for (int i = 0; i < 200; ++i) {
      auto d = gw_->ReadMsgOfType("data");
      if (!d) break;
      auto df = DecodeDataFrame(d->PayloadB64);
      if (df.ok() && df->Type == FrameTypeInfo) return {df->Width, df->Height};
    }
    return {-1, -1};
  }

  // The size of the next screen frame, checking the session it names.
  std::pair<int, int> NextScreenFrame(const std::string& session) {
    for (int i = 0; i < 200; ++i) {
      auto f = gw_->Read();
      if (!f) break;
      if (f->type != FrameTypeBinaryScreen) continue;
      auto [sid, jpeg] = SplitScreenFrame(f->payload);
      EXPECT_EQ(sid, session);
      lastJpegSize_ = jpeg.size();
      return JpegSize(jpeg);
    }
    return {-1, -1};
  }

  tolvex::testing::TempDir dir_;
  LogCapture log_;
  std::shared_ptr<FakeDisplay> display_;
  std::shared_ptr<HeldDisplay> held_;  // when set, the session's desktop
  std::function<Result<Config>()> loadConfig_;
  std::function<Result<std::unique_ptr<audio::PcmSource>>()> openAudio_;
  int fps_ = 20;  // -fps of the session
  size_t lastJpegSize_ = 0;  // bytes of the last frame NextScreenFrame read
  tolvex::testing::RecordingSys sys_;
  tolvex::testing::LockedRecordingRunner runner_{{"xdotool"}};
  std::unique_ptr<FakeGatewayEnd> gw_;
  std::jthread host_;
};

TEST_F(HostSessionTest, ViewerOnTwoDisplaysGetsListInfoAndFramesThenLeaves) {
  display_->AddDisplay({0, 0, 320, 200}, 0xff2040a0);
  display_->AddDisplay({320, 0, 480, 100}, 0xff00ff00);
  Start();
  EXPECT_TRUE(log_.Has("HOST mode başlatılıyor: h1"));
  EXPECT_TRUE(log_.Has("FPS: 20, Quality: 60, Scale: 1.00, Delta: false"));
  EXPECT_TRUE(log_.Has("Ekran: 320x200 → Gönderilen: 320x200 (scale: 100%)"));
  EXPECT_TRUE(log_.Has("Gateway'e bağlandı. Host ID: h1 (box)"));

  Msg m;
  m.Type = "connect";
  m.SessionID = "s-1";
  m.ID = "viewer";
  ASSERT_TRUE(gw_->Write(m).ok());
  // accept, monitor_list, info frame, in this order, then screen frames.
  auto f1 = gw_->Read();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->msg.Type, "accept");
  EXPECT_EQ(f1->msg.SessionID, "s-1");
  auto f2 = gw_->Read();
  ASSERT_TRUE(f2);
  ASSERT_EQ(f2->msg.Type, "monitor_list");
  ASSERT_EQ(f2->msg.Monitors.size(), 2u);
  EXPECT_EQ(f2->msg.Monitors[1].Width, 160);
  auto f3 = gw_->Read();
  ASSERT_TRUE(f3);
  ASSERT_EQ(f3->msg.Type, "data");
  auto info = DecodeDataFrame(f3->msg.PayloadB64);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Type, FrameTypeInfo);
  EXPECT_EQ(std::make_pair(info->Width, info->Height), Size(320, 200));
  EXPECT_EQ(NextScreenFrame("s-1"), std::make_pair(320, 200));
  EXPECT_TRUE(log_.Has("Bağlantı isteği: session=s-1, client=viewer"));
  EXPECT_TRUE(log_.Has("Monitor listesi gönderildi: 2 ekran"));

  ASSERT_TRUE(gw_->Write("close").ok());
  ASSERT_TRUE(log_.Wait("Client bağlantıyı kapattı"));
  // Frames queued before the close may still arrive; after that the link stays quiet.
  while (auto f = gw_->Read(300ms)) {
  }
  EXPECT_FALSE(gw_->Read(300ms).has_value());

  // The next viewer is served on the same link.
  Connect("s-2");
  EXPECT_EQ(NextScreenFrame("s-2"), std::make_pair(320, 200));
}

// Sound frames only after the viewer's "audio_start", none after "audio_stop", and the
// capture ends with the viewer.
TEST_F(HostSessionTest, SoundOnlyForAViewerThatAsksAndEndsWithIt) {
  using audio::testing::FedSource;
  display_->AddDisplay({0, 0, 64, 48});
  auto src = std::make_shared<FedSource::Shared>();
  std::atomic<int> opened{0};
  openAudio_ = [src, &opened]() -> Result<std::unique_ptr<audio::PcmSource>> {
    ++opened;
    return std::unique_ptr<audio::PcmSource>(new FedSource(src));
  };
  int64_t pos = 0;
  auto tone = [&](int n) {
    for (int i = 0; i < n; ++i, pos += 480) src->Push(audio::testing::SineFrame(480, pos, 440, 0.5));
  };
  // A barrier: messages are handled in order, so once this is logged the ones before it were.
  auto handled = [&, n = 0]() mutable {
    Msg sel;
    sel.Type = "select_monitor";
    sel.MonitorIndex = 7;
    EXPECT_TRUE(gw_->Write(sel).ok());
    return log_.Wait("[MONITOR] Geçersiz ekran index: 7", ++n);
  };
  // Sound frames among what arrives within `within` (pictures keep coming meanwhile), or
  // until `want` of them came.
  auto soundFrames = [&](std::chrono::milliseconds within, int want = 1 << 30) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + within;
    while (n < want && std::chrono::steady_clock::now() < until) {
      auto f = gw_->Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!f) break;
      if (f->type != FrameTypeBinaryAudio) continue;
      auto [sid, body] = SplitScreenFrame(f->payload);
      EXPECT_EQ(sid, "s");
      EXPECT_EQ(static_cast<uint8_t>(body[0]), audio::kCodecOpus);
      ++n;
    }
    return n;
  };
  Start();
  ASSERT_TRUE(gw_->Write("audio_start").ok());  // no viewer yet: ignored
  ASSERT_TRUE(handled());
  Connect("s");
  ASSERT_TRUE(handled());
  EXPECT_EQ(opened.load(), 0);

  ASSERT_TRUE(gw_->Write("audio_start").ok());
  tone(8);  // two 40 ms fragments: four 20 ms packets
  ASSERT_TRUE(src->WaitConsumed(8));
  EXPECT_EQ(soundFrames(10s, 4), 4);

  ASSERT_TRUE(gw_->Write("audio_stop").ok());
  ASSERT_TRUE(handled());
  tone(8);
  ASSERT_TRUE(src->WaitConsumed(16));
  EXPECT_EQ(soundFrames(500ms), 0);

  ASSERT_TRUE(gw_->Write("close").ok());
  ASSERT_TRUE(handled());
  {
    MutexLock lk(src->mu);
    EXPECT_TRUE(src->closed);  // the viewer's capture was stopped with it
  }
  EXPECT_EQ(opened.load(), 1);
}

TEST_F(HostSessionTest, OneDisplaySendsNoMonitorList) {
  display_->AddDisplay({0, 0, 64, 48});
  Start();
  Msg m;
  m.Type = "connect";
  m.SessionID = "s";
  ASSERT_TRUE(gw_->Write(m).ok());
  auto f1 = gw_->Read();
  auto f2 = gw_->Read();
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->msg.Type, "accept");
  EXPECT_EQ(f2->msg.Type, "data");  // straight to the info frame
}

TEST_F(HostSessionTest, SelectMonitorSwitchesDisplayInputAndFrames) {
  display_->AddDisplay({0, 0, 320, 200});
  display_->AddDisplay({320, 0, 480, 100});
  Start(/*useDelta=*/true);
  Connect("s");
  EXPECT_EQ(NextInfo(), Size(320, 200));
  // The capture worker has made its encoder for display 0 before the first switch.
  ASSERT_TRUE(log_.Wait("[STREAM] Delta mode: 5x4 tiles (20 total)"));

  struct Case {
    int64_t index;
    bool valid;
    std::pair<int, int> size;
  };
  for (Case c : {Case{1, true, {160, 100}}, Case{5, false, {}}, Case{-1, false, {}}, Case{0, true, {320, 200}}}) {
    SCOPED_TRACE(c.index);
    Msg sel;
    sel.Type = "select_monitor";
    sel.SessionID = "s";
    sel.MonitorIndex = c.index;
    ASSERT_TRUE(gw_->Write(sel).ok());
    if (!c.valid) {
      ASSERT_TRUE(log_.Wait(fmt::format("[MONITOR] Geçersiz ekran index: {} (max: 1)", c.index)));
      continue;
    }
    auto mc = gw_->ReadMsgOfType("monitor_changed");
    ASSERT_TRUE(mc);
    EXPECT_EQ(mc->MonitorIndex, c.index);
    EXPECT_TRUE(mc->MonitorChanged);
    EXPECT_EQ(NextInfo(), Size(c.size.first, c.size.second));
    // In tile-change mode the switch forces a keyframe of the new display. A frame the send
    // worker had already taken from the queue may still come first.
    std::pair<int, int> size;
    for (int i = 0; i < 3 && size != c.size; ++i) size = NextScreenFrame("s");
    EXPECT_EQ(size, c.size);
  }
  EXPECT_TRUE(log_.Has("[MONITOR] Ekran değiştirildi: 1 (160x100)"));
}

// The desktop's layout changes while a viewer watches: the stream goes on at the new size
// with a fresh list and info frame; a selected display that disappears falls back to 0.
TEST_F(HostSessionTest, LayoutChangeWhileStreaming) {
  display_->EnableChanges();
  display_->AddDisplay({0, 0, 320, 200});
  display_->AddDisplay({320, 0, 480, 100});
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta);
    display_->RemoveAll();
    display_->AddDisplay({0, 0, 320, 200});
    display_->AddDisplay({320, 0, 480, 100});
    Start(delta);
    Connect("s");
    EXPECT_EQ(NextInfo(), Size(320, 200));

    // Info frames until one of the wanted size (a change may be seen in two steps).
    auto infoUntil = [&](std::pair<int64_t, int64_t> want) {
      for (int i = 0; i < 5; ++i)
        if (NextInfo() == want) return true;
      return false;
    };
    auto frameUntil = [&](std::pair<int, int> want) {
      for (int i = 0; i < 10; ++i)
        if (NextScreenFrame("s") == want) return true;
      return false;
    };

    display_->SetBounds(0, {0, 0, 400, 240});
    auto ml = gw_->ReadMsgOfType("monitor_list");
    ASSERT_TRUE(ml);
    ASSERT_EQ(ml->Monitors.size(), 2u);
    EXPECT_EQ(ml->Monitors[0].Width, 400);
    EXPECT_TRUE(infoUntil(Size(400, 240)));
    EXPECT_TRUE(frameUntil({400, 240}));

    Msg sel;
    sel.Type = "select_monitor";
    sel.SessionID = "s";
    sel.MonitorIndex = 1;
    ASSERT_TRUE(gw_->Write(sel).ok());
    ASSERT_TRUE(gw_->ReadMsgOfType("monitor_changed"));
    EXPECT_TRUE(frameUntil({160, 100}));

    display_->RemoveAll();
    display_->AddDisplay({0, 0, 300, 150});
    auto mc = gw_->ReadMsgOfType("monitor_changed");
    ASSERT_TRUE(mc);
    EXPECT_EQ(mc->MonitorIndex, 0);
    EXPECT_TRUE(infoUntil(Size(300, 150)));
    EXPECT_TRUE(frameUntil({300, 150}));
    EXPECT_TRUE(log_.Has("[MONITOR] Ekran düzeni değişti: 0 (300x150)"));

    gw_->Close();
    host_.join();
    gw_.reset();
  }
}

TEST_F(HostSessionTest, PointerFrameGetsTheDisplayOrigin) {
  display_->AddDisplay({0, 0, 320, 200});
  display_->AddDisplay({320, 0, 480, 100});
  Start();
  Connect("s");
  Msg sel;
  sel.Type = "select_monitor";
  sel.MonitorIndex = 1;
  ASSERT_TRUE(gw_->Write(sel).ok());
  ASSERT_TRUE(gw_->ReadMsgOfType("monitor_changed"));

  DataFrame df;
  df.Type = FrameTypeMouse;
  df.MouseX = 10;
  df.MouseY = 20;
  Msg data;
  data.Type = "data";
  data.PayloadB64 = EncodeDataFrame(df).value();
  ASSERT_TRUE(gw_->Write(data).ok());
  // A frame that does not decode is logged and the loop goes on.
  data.PayloadB64 = "%%%";
  ASSERT_TRUE(gw_->Write(data).ok());
  ASSERT_TRUE(log_.Wait("DataFrame decode hatası: "));
  // Injection runs on the input worker: wait for it.
  EXPECT_TRUE(tolvex::testing::WaitUntil(
      [&] {
        auto calls = runner_.Calls();
        return !calls.empty() && calls.back() == "xdotool mousemove 330 20";
      },
      10s))
      << (runner_.Calls().empty() ? "" : runner_.Calls().back());
}

// A display switch read while the stream's tile encoder is being built reaches that
// encoder: the viewer sees the display its clicks land on.
TEST_F(HostSessionTest, SwitchWhileTheEncoderIsBuiltReachesTheStreamsEncoder) {
  display_->AddDisplay({0, 0, 320, 200});
  display_->AddDisplay({320, 0, 480, 100});
  held_ = std::make_shared<HeldDisplay>(display_);
  Start(/*useDelta=*/true);
  // On "connect" the monitor list asks for both displays; the third call is the encoder's.
  held_->HoldBoundsCall(3);
  Connect("s");
  ASSERT_TRUE(held_->WaitHeld());
  Msg sel;
  sel.Type = "select_monitor";
  sel.SessionID = "s";
  sel.MonitorIndex = 1;
  ASSERT_TRUE(gw_->Write(sel).ok());
  // A loop that does not wait for the encoder handles the switch now, into the void.
  (void)log_.Wait("[MONITOR] Ekran değiştirildi", 1, 500ms);
  held_->Release();
  ASSERT_TRUE(log_.Wait("[MONITOR] Ekran değiştirildi: 1 (160x100)"));
  ASSERT_TRUE(gw_->ReadMsgOfType("monitor_changed"));
  // A frame of display 0 taken before the switch may still come; then only display 1.
  std::pair<int, int> size;
  for (int i = 0; i < 3 && size != std::make_pair(160, 100); ++i) size = NextScreenFrame("s");
  EXPECT_EQ(size, std::make_pair(160, 100));
  display_->Fill(1, {320, 0, 480, 100}, 0xff00ff00);  // a change, so a delta frame follows
  EXPECT_EQ(NextScreenFrame("s"), std::make_pair(160, 100));
}

Msg DataMsg(const DataFrame& df) {
  Msg data;
  data.Type = "data";
  data.SessionID = "s";
  data.PayloadB64 = EncodeDataFrame(df).value();
  return data;
}

// Keys and buttons the viewer holds when it leaves are let go, by "close", by the next
// "connect" and by the end of the link alike.
TEST_F(HostSessionTest, HeldKeysAndButtonsAreReleasedWhenTheStreamEnds) {
  display_->AddDisplay({0, 0, 64, 48});
  Start();
  enum Ending { kClose, kNextViewer, kLinkLost };
  for (Ending how : {kClose, kNextViewer, kLinkLost}) {
    SCOPED_TRACE(how);
    const size_t base = runner_.Calls().size();
    Connect("s");
    ASSERT_TRUE(gw_->Write(DataMsg(Key(16, 1))).ok());             // Shift held
    ASSERT_TRUE(gw_->Write(DataMsg(tolvex::testing::Mouse(1, 5, 5, 3))).ok());  // right button held
    ASSERT_TRUE(gw_->Write(DataMsg(Key(65, 1))).ok());             // "a" pressed ...
    ASSERT_TRUE(gw_->Write(DataMsg(Key(65, 0))).ok());             // ... and released
    ASSERT_TRUE(tolvex::testing::WaitUntil([&] { return runner_.Calls().size() >= base + 5; }, 10s));
    size_t before = runner_.Calls().size();
    if (how == kClose) {
      ASSERT_TRUE(gw_->Write("close").ok());
    } else if (how == kNextViewer) {
      Connect("s2");
    } else {
      gw_->Close();
    }
    ASSERT_TRUE(tolvex::testing::WaitUntil([&] { return runner_.Calls().size() >= before + 2; }, 10s));
    auto calls = runner_.Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              (std::vector<std::string>{"xdotool keyup Shift_L", "xdotool mouseup 3"}));
    if (how == kNextViewer) {
      ASSERT_TRUE(gw_->Write("close").ok());
    }
  }
  host_.join();
}

// However slowly the desktop takes input, the loop answers "close" and "connect" at once.
TEST_F(HostSessionTest, SlowInjectionDoesNotHoldUpTheLoop) {
  display_->AddDisplay({0, 0, 64, 48});
  Start();
  Connect("s");
  runner_.Block();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(gw_->Write(DataMsg(tolvex::testing::Mouse(0, i, i))).ok());
  ASSERT_TRUE(runner_.WaitRunning());
  ASSERT_TRUE(gw_->Write("close").ok());
  EXPECT_TRUE(log_.Wait("Client bağlantıyı kapattı"));
  Connect("s2");  // answered while the program still runs
  runner_.Unblock();
  // The waiting moves were coalesced: the last one is injected, not all fifty.
  ASSERT_TRUE(tolvex::testing::WaitUntil(
      [&] {
        auto c = runner_.Calls();
        return !c.empty() && c.back() == "xdotool mousemove 49 49";
      },
      10s));
  EXPECT_LE(runner_.Calls().size(), 3u);
}

// Fills display 0 (w x h, from the origin) with 4x4 blocks of pseudo-random colours: a
// picture JPEG cannot shrink much, the same for the same seed.
void FillWithNoise(FakeDisplay& display, int w, int h, uint32_t seed) {
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4) {
      seed = seed * 1103515245u + 12345u;
      display.Fill(0, {x, y, x + 4, y + 4}, 0xff000000u | (seed >> 8));
    }
  }
}

// A slow viewer makes the rate controller lower the JPEG quality; the next viewer starts
// again from the configured quality (identical first frames of an unchanged screen).
TEST_F(HostSessionTest, EachViewerStartsAtTheConfiguredQuality) {
  display_->AddDisplay({0, 0, 640, 480});
  FillWithNoise(*display_, 640, 480, 12345);
  fps_ = 5;  // the rate's floor: a slow link costs quality at once
  Start();
  Connect("s");
  auto first = NextScreenFrame("s");
  auto firstBytes = lastJpegSize_;
  // A slow reader: every write takes long, the queue drops frames.
  ASSERT_TRUE(tolvex::testing::WaitUntil(
      [&] {
        std::this_thread::sleep_for(400ms);
        (void)gw_->Read(1s);
        return log_.Has("[ADAPTIVE] FPS: 5 → Quality: 55");
      },
      20s));
  ASSERT_TRUE(gw_->Write("close").ok());
  ASSERT_TRUE(log_.Wait("Client bağlantıyı kapattı"));
  while (gw_->Read(300ms)) {
  }
  Connect("s2");
  EXPECT_EQ(NextScreenFrame("s2"), first);
  EXPECT_EQ(lastJpegSize_, firstBytes) << "the second viewer's first frame is not at quality 60";
}

// A viewer's settings start its stream again with them: half the size and a lower quality
// give smaller pictures; the frame rate stays within the host's. Values out of range are
// refused with a log line, and the stream goes on as it was. The next viewer starts afresh.
TEST_F(HostSessionTest, ViewerSettingsChangeTheStreamAndBadOnesAreRefused) {
  display_->AddDisplay({0, 0, 640, 480});
  FillWithNoise(*display_, 640, 480, 777);
  Start();
  Connect("s");
  ASSERT_EQ(NextScreenFrame("s"), std::make_pair(640, 480));
  const size_t fullBytes = lastJpegSize_;
  auto send = [&](int64_t q, int64_t fps, int64_t sc) {
    DataFrame df;
    df.Type = FrameTypeViewerSettings;
    df.Quality = q;
    df.FPS = fps;
    df.ScalePct = sc;
    ASSERT_TRUE(gw_->WriteData(df).ok());
  };
  struct Bad {
    int64_t q, fps, sc;
    const char* line;
  } bad[] = {
      {101, 0, 0, "İzleyici ayarları reddedildi: kalite 101 (1..100 olmalı)"},
      {-1, 10, 50, "İzleyici ayarları reddedildi: kalite -1 (1..100 olmalı)"},
      {50, 61, 50, "İzleyici ayarları reddedildi: 61 fps (1..60 olmalı)"},
      {0, -5, 0, "İzleyici ayarları reddedildi: -5 fps (1..60 olmalı)"},
      {0, 0, 101, "İzleyici ayarları reddedildi: ölçek %101 (25..100 olmalı)"},
      {0, 0, 24, "İzleyici ayarları reddedildi: ölçek %24 (25..100 olmalı)"},
      {0, 0, -1, "İzleyici ayarları reddedildi: ölçek %-1 (25..100 olmalı)"},
  };
  for (const auto& b : bad) {
    send(b.q, b.fps, b.sc);
    EXPECT_TRUE(log_.Wait(b.line)) << b.line;
  }
  EXPECT_FALSE(log_.Has("[STREAM] İzleyici ayarları: "));
  EXPECT_EQ(NextScreenFrame("s"), std::make_pair(640, 480));

  send(10, 50, 50);  // 50 fps asked, the host's 20 given
  ASSERT_TRUE(log_.Wait("[STREAM] İzleyici ayarları: kalite 10, 20 fps, ölçek %50"));
  std::pair<int, int> size;
  for (int i = 0; i < 5 && size != std::make_pair(320, 240); ++i) size = NextScreenFrame("s");
  ASSERT_EQ(size, std::make_pair(320, 240)) << "frames of the old stream only";
  EXPECT_LT(lastJpegSize_, fullBytes / 6);
  send(0, 5, 0);  // back to the host's quality and scale, at 5 fps
  ASSERT_TRUE(log_.Wait("[STREAM] İzleyici ayarları: kalite 60, 5 fps, ölçek %100"));
  for (int i = 0; i < 5 && size != std::make_pair(640, 480); ++i) size = NextScreenFrame("s");
  EXPECT_EQ(size, std::make_pair(640, 480));

  send(10, 0, 25);
  ASSERT_TRUE(log_.Wait("ölçek %25"));
  Connect("s2");  // a new viewer: the host's values again
  EXPECT_EQ(NextScreenFrame("s2"), std::make_pair(640, 480));
}

TEST_F(HostSessionTest, FailedFingerprintSaveIsLoggedAsFailed) {
  display_->AddDisplay({0, 0, 64, 48});
  // Loaded fine, but the file cannot be written afterwards.
  loadConfig_ = [this]() -> Result<Config> {
    auto cfg = LoadConfig();
    SetConfigPathForTesting(dir_.path() + "/gone/config.json");
    return cfg;
  };
  Start(false, 1.0, TLSResult{std::string(64, 'b'), true});
  EXPECT_TRUE(log_.Has("TOFU: Parmak izi kaydedilemedi: open "));
  EXPECT_FALSE(log_.Has("TOFU: Parmak izi kaydedildi"));
}

TEST_F(HostSessionTest, ReceivesAFileIntoTheDownloadFolder) {
  display_->AddDisplay({0, 0, 64, 48});
  Start();
  std::string content = "hello from the viewer\n";
  Msg st;
  st.Type = "file_start";
  st.SessionID = "s";
  st.FileID = "f1";
  st.FileName = "../note.txt";  // reduced to its last element
  st.FileSize = static_cast<int64_t>(content.size());
  st.FileHash = Sha256Hex(content);
  st.ChunkTotal = 1;
  ASSERT_TRUE(gw_->Write(st).ok());
  Msg ch;
  ch.Type = "file_chunk";
  ch.SessionID = "s";
  ch.FileID = "f1";
  ch.ChunkData = Base64Encode(content);
  ASSERT_TRUE(gw_->Write(ch).ok());
  Msg end;
  end.Type = "file_end";
  end.SessionID = "s";
  end.FileID = "f1";
  ASSERT_TRUE(gw_->Write(end).ok());
  std::string path = dir_.path() + "/dl/note.txt";
  ASSERT_TRUE(log_.Wait("[DOSYA] ✓ Kaydedildi: " + path));
  EXPECT_TRUE(log_.Has("[DOSYA] ↓ Alınıyor: note.txt (22 B)"));
  // A received file's end is said once, by the "saved" line.
  EXPECT_EQ(log_.Count("[DOSYA] ✓ Kaydedildi: "), 1);
  EXPECT_FALSE(log_.Has("tamamlandı"));
  EXPECT_EQ(tolvex::testing::ReadFile(path), content);

  // Unknown transfer: logged, the session goes on.
  ASSERT_TRUE(gw_->Write(end).ok());
  ASSERT_TRUE(log_.Wait("[DOSYA] Tamamlama hatası: "));
}

TEST_F(HostSessionTest, ConnectWhileStreamingEndsTheRunningStreamFirst) {
  display_->AddDisplay({0, 0, 64, 48});
  Start();
  Connect("s-1");
  EXPECT_EQ(NextScreenFrame("s-1"), std::make_pair(64, 48));
  Connect("s-2");
  EXPECT_TRUE(log_.Wait("[STREAM] Başladı", 2));
  // Frames of the first stream may still be queued; then only the new session's follow.
  std::string last;
  for (int i = 0; i < 50; ++i) {
    auto f = gw_->Read();
    ASSERT_TRUE(f);
    if (f->type != FrameTypeBinaryScreen) continue;
    last = SplitScreenFrame(f->payload).first;
    if (last == "s-2") break;
  }
  EXPECT_EQ(last, "s-2");
}

TEST_F(HostSessionTest, GatewayErrorIsLoggedAndLinkLossEndsTheSession) {
  display_->AddDisplay({0, 0, 64, 48});
  Start();
  Connect("s");
  Msg err;
  err.Type = "err";
  err.Error = "host busy";
  ASSERT_TRUE(gw_->Write(err).ok());
  ASSERT_TRUE(log_.Wait("Gateway hatası: host busy"));
  gw_->Close();
  host_.join();  // returns once the read failed, with every worker ended
  EXPECT_TRUE(log_.Has("Bağlantı koptu: "));
}

TEST_F(HostSessionTest, NewFingerprintIsTrustedAndSaved) {
  display_->AddDisplay({0, 0, 64, 48});
  std::string fp(64, 'a');
  Start(false, 1.0, TLSResult{fp, true});
  EXPECT_TRUE(log_.Has("TOFU: Yeni sunucu parmak izi tespit edildi"));
  EXPECT_TRUE(log_.Has("TOFU: Parmak izi kaydedildi"));
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->TLSFingerprint, fp);
}

TEST_F(HostSessionTest, UnreadableConfigFallsBackToDefaults) {
  {
    std::ofstream(dir_.path() + "/config.json") << "{not json";
  }
  display_->AddDisplay({0, 0, 64, 48});
  Start();
  EXPECT_TRUE(log_.Has("Config yüklenemedi: "));
  EXPECT_TRUE(log_.Has("Gateway'e bağlandı."));
}

TEST_F(HostSessionTest, LaterSessionGoesBackToTheLoopWhenTheGatewayRefusesIt) {
  display_->AddDisplay({0, 0, 64, 48});
  HostEnv env;
  env.newDisplay = [this] { return display_; };
  env.input.sys = &sys_;
  env.input.runner = &runner_;
  env.input.warningOut = [](std::string_view) {};
  env.dial = [](const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                TLSOptions) -> Result<DialResult> { return Error::New("id \"h1\" is already online"); };
  env.dialFailureFatal = false;
  runHostWithEnv("h1", "gw:1", 20, 60, 1.0, false, std::move(env));  // returns instead of ending the process
  EXPECT_TRUE(log_.Has("Gateway bağlantı hatası: id \"h1\" is already online"));
}

// A first host session, on one fake display changed by `setUp`, must end the process with
// exit code 1 and `want` in its output.
void expectFirstSessionEndsTheProcess(const std::function<void(FakeDisplay&, HostEnv&)>& setUp,
                                      const std::string& want) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tolvex::testing::TempDir dir;
  EXPECT_EXIT(
      {
        SetConfigPathForTesting(dir.path() + "/config.json");
        auto display = std::make_shared<FakeDisplay>();
        display->AddDisplay({0, 0, 64, 48});
        HostEnv env;
        env.newDisplay = [display] { return display; };
        setUp(*display, env);
        runHostWithEnv("h", "gw:1", 10, 50, 1.0, false, std::move(env));
      },
      ::testing::ExitedWithCode(1), want);
}

TEST(HostSessionDeathTest, FirstSessionEndsTheProcessWhenTheDialFails) {
  expectFirstSessionEndsTheProcess(
      [](FakeDisplay&, HostEnv& env) {
        env.dial = [](const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, TLSOptions) -> Result<DialResult> { return Error::New("refused"); };
      },
      "Gateway bağlantı hatası: refused");
}

TEST(HostSessionDeathTest, CaptureFailureEndsTheProcess) {
  expectFirstSessionEndsTheProcess([](FakeDisplay& display, HostEnv&) { display.FailNext(1, Error::New("no screen")); },
                                   "HATA: Ekran yakalanamıyor: no screen");
}

}  // namespace
}  // namespace tolvex::app
