// SPDX-License-Identifier: Apache-2.0
// The shared viewer session against an in-memory desktop, recorded input back ends and the
// gateway's end of a socketpair, on a fake clock: a reloaded page keeps one stream, held
// input is let go, peer texts reach the log escaped, the clipboard travels both ways, and
// Stop ends the session in every state without reporting the closed link.
#include "session/viewer_session.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "capture/fake_display.hpp"
#include "input/input_test_support.hpp"
#include "session/session_test_support.hpp"
#include "support/child.hpp"
#include "util/sync.hpp"

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeGatewayEnd;
using tolvex::testing::Key;
using tolvex::testing::LogCapture;
using tolvex::testing::Mouse;
using tolvex::testing::WaitUntil;

// Threads of this process.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class RecordingReport : public tolvex::testing::QuietReport {
 public:
  void ConnectRequest(PeerText session, PeerText client) override {
    log::Printf("connect {} {}", session, client);
  }
  void ViewerAccepted() override { ++accepted; }
  void ViewerLeft() override { ++left; }
  std::atomic<int> accepted{0};
  std::atomic<int> left{0};
};

class ViewerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_->AddDisplay({0, 0, 64, 48});
    sys_.openErrno = ENOENT;  // no uinput: XTEST (recorded) takes the input
  }
  void TearDown() override {
    if (session_) session_->Stop();
    if (run_.joinable()) run_.join();
  }

  void Start(std::function<std::unique_ptr<ClipboardMonitor>(ClipboardMonitor::ChangeFunc)> clipboard = {}) {
    auto [end, conn] = FakeGatewayEnd::Pair("host", "h1");
    gw_ = std::move(end);
    InputEnv ie;
    ie.sys = &sys_;
    ie.displays = display_.get();
    ie.warningOut = [](std::string_view) {};
    ie.openXTest = [this]() -> Result<std::unique_ptr<XTestInjector>> {
      return std::unique_ptr<XTestInjector>(std::make_unique<ForwardingXTest>(xtest_));
    };
    SessionParts parts;
    parts.clock = &clock_;
    parts.gc = conn;
    parts.screen = std::make_shared<ScreenCapture>(display_);
    parts.input = std::shared_ptr<InputController>(NewInputController(std::move(ie)));
    parts.clipboard = std::move(clipboard);
    parts.report = &report_;
    SessionParams params;
    params.fps = 10;
    params.quiet = true;
    session_ = std::make_unique<ViewerSession>(std::move(parts), params);
    run_ = std::jthread([this] { end_ = session_->Run(); });
  }

  void Connect(const std::string& session) { ASSERT_TRUE(gw_->Connect(session)); }
  void SendData(const DataFrame& df) { ASSERT_TRUE(gw_->WriteData(df).ok()); }
  // Screen frames that arrive within `quiet` of each other.
  int DrainScreenFrames(std::chrono::milliseconds quiet = 300ms) { return gw_->DrainScreenFrames(quiet); }

  // XTEST requests as "button 1 down", "key Control_L up", readable while the input worker
  // writes them.
  struct LockedXTest {
    std::vector<std::string> Calls() {
      MutexLock lk(mu);
      return calls;
    }
    void Add(std::string s) {
      MutexLock lk(mu);
      calls.push_back(std::move(s));
    }
    Mutex mu;
    std::vector<std::string> calls GUARDED_BY(mu);
  };
  struct ForwardingXTest : XTestInjector {
    explicit ForwardingXTest(LockedXTest& r) : r_(r) {}
    Error Move(int64_t x, int64_t y) override {
      r_.Add(fmt::format("move {} {}", x, y));
      return {};
    }
    Error Button(unsigned b, bool down) override {
      r_.Add(fmt::format("button {} {}", b, down ? "down" : "up"));
      return {};
    }
    Error Key(const std::string& k, bool down) override {
      r_.Add(fmt::format("key {} {}", k, down ? "down" : "up"));
      return {};
    }
    Error Type(char32_t c) override {
      r_.Add(fmt::format("type U+{:04X}", static_cast<uint32_t>(c)));
      return {};
    }
    std::string Name() const override { return ":fake"; }
    LockedXTest& r_;
  };

  std::shared_ptr<FakeDisplay> display_ = std::make_shared<FakeDisplay>();
  tolvex::testing::RecordingSys sys_;
  LockedXTest xtest_;
  FakeClock clock_;
  LogCapture log_;
  RecordingReport report_;
  std::unique_ptr<FakeGatewayEnd> gw_;
  std::unique_ptr<ViewerSession> session_;
  ViewerSession::End end_ = ViewerSession::End::ReadFailed;
  std::jthread run_;
};

// A reloaded page: "close" and a new "connect" within a fraction of a second, then a
// "connect" with no "close" at all. One capture and one send worker stay, and the screen
// frames per capture interval stay one.
TEST_F(ViewerSessionTest, ReloadedPageKeepsOneStream) {
  Start();
  Connect("s1");
  ASSERT_TRUE(WaitUntil([&] { return session_->runningStreamWorkersForTesting() == 2; }, 10s));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the heartbeat and the capture worker
  (void)DrainScreenFrames();
  int threads = ThreadCount();

  ASSERT_TRUE(gw_->Write("close", "s1").ok());
  Connect("s2");
  Connect("s3");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(session_->runningStreamWorkersForTesting(), 2);
  EXPECT_EQ(ThreadCount(), threads);
  (void)DrainScreenFrames();
  int frames = 0;
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(100ms);
    frames += DrainScreenFrames(150ms);
  }
  EXPECT_GE(frames, 5);
  EXPECT_LE(frames, 11);
  EXPECT_EQ(report_.accepted.load(), 3);
  EXPECT_EQ(report_.left.load(), 1);
}

// Ctrl and button 1 held when the viewer goes: released at its "close", at a new "connect"
// and at the end of the link.
TEST_F(ViewerSessionTest, HeldInputIsReleasedWhenTheViewerGoes) {
  Start();
  auto holdAndCount = [&](const std::string& session) {
    Connect(session);
    SendData(Key(17, 1));
    SendData(Mouse(1, 10, 10, 1));
  };
  auto released = [&](int n) {
    return WaitUntil(
        [&] {
          auto calls = xtest_.Calls();
          int up = 0;
          for (const auto& c : calls) up += (c == "key Control_L up" || c == "button 1 up");
          return up >= n;
        },
        10s);
  };
  holdAndCount("s1");
  ASSERT_TRUE(gw_->Write("close", "s1").ok());
  EXPECT_TRUE(released(2));
  holdAndCount("s2");
  holdAndCount("s3");  // a new "connect" ends the viewer before it
  EXPECT_TRUE(released(4));
  gw_->Close();  // the link ends
  run_.join();
  EXPECT_TRUE(released(6)) << ::testing::PrintToString(xtest_.Calls());
  EXPECT_TRUE(log_.Has("Bağlantı koptu: "));
}

// What a peer sends reaches the log escaped: a gateway's "err" with ESC, BEL and an OSC 52
// clipboard write, and a session ID with a forged line.
TEST_F(ViewerSessionTest, PeerTextsAreEscaped) {
  Start();
  Msg err;
  err.Type = "err";
  err.Error = "x\x1b]52;c;aGk=\x07y\x1b[2J";
  ASSERT_TRUE(gw_->Write(err).ok());
  Msg c;
  c.Type = "connect";
  c.SessionID = "s\r\n2026/01/01 forged";
  c.ID = "v\xc2\x9b";
  ASSERT_TRUE(gw_->Write(c).ok());
  ASSERT_TRUE(log_.Wait("connect "));
  ASSERT_TRUE(log_.Wait("Gateway hatası: "));
  EXPECT_TRUE(log_.Has("Gateway hatası: x\\x1b]52;c;aGk=\\x07y\\x1b[2J")) << log_.All();
  EXPECT_TRUE(log_.Has("connect s\\r\\n2026/01/01 forged v\\u009b")) << log_.All();
  EXPECT_EQ(log_.All().find('\x1b'), std::string::npos);
  EXPECT_EQ(log_.All().find('\x07'), std::string::npos);
}

// Stop ends the session while it waits and while it streams: Run returns Stopped, the closed
// link is not reported, held input is released.
TEST_F(ViewerSessionTest, StopEndsTheSessionInEveryState) {
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  session_->Stop();
  run_.join();
  EXPECT_EQ(end_, ViewerSession::End::Stopped);

  Start();
  Connect("s1");
  SendData(Key(17, 1));
  ASSERT_TRUE(WaitUntil([&] { return session_->runningStreamWorkersForTesting() == 2; }, 10s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto calls = xtest_.Calls();
        return std::find(calls.begin(), calls.end(), "key Control_L down") != calls.end();
      },
      10s));
  session_->Stop();
  run_.join();
  EXPECT_EQ(end_, ViewerSession::End::Stopped);
  EXPECT_EQ(session_->runningStreamWorkersForTesting(), 0);
  auto calls = xtest_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "key Control_L up"), calls.end());
  EXPECT_FALSE(log_.Has("Bağlantı koptu"));
  EXPECT_FALSE(log_.Has("closed network connection")) << log_.All();
}

// The clipboard: a viewer's text goes onto the desktop through the monitor (and is not sent
// back); a desktop change goes to the viewer being served.
TEST_F(ViewerSessionTest, ClipboardBothWaysWhileAViewerIsServed) {
  struct MemoryClipboard : ClipboardBackend {
    explicit MemoryClipboard(std::shared_ptr<SharedSlot<std::string>> t) : text(std::move(t)) {}
    std::string Name() const override { return "memory"; }
    bool Wayland() const override { return false; }
    std::string Read() override {
      auto t = text->load();
      return t ? *t : "";
    }
    Error Write(const std::string& s) override {
      text->store(std::make_shared<std::string>(s));
      return {};
    }
    std::shared_ptr<SharedSlot<std::string>> text;
  };
  auto desktop = std::make_shared<SharedSlot<std::string>>();
  Start([&](ClipboardMonitor::ChangeFunc onChange) {
    return NewClipboardMonitor(std::move(onChange), std::make_unique<MemoryClipboard>(desktop), clock_);
  });
  Connect("s1");
  Msg clip;
  clip.Type = "clipboard";
  clip.ClipboardText = "from the viewer";
  clip.ClipboardType = "text";
  ASSERT_TRUE(gw_->Write(clip).ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto t = desktop->load();
        return t && *t == "from the viewer";
      },
      10s));
  desktop->store(std::make_shared<std::string>("from the host"));
  std::optional<Msg> back;
  for (int i = 0; i < 20 && !back; ++i) {
    clock_.Advance(500ms);
    back = gw_->ReadMsgOfType("clipboard", 300ms);
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ClipboardText, "from the host");
  EXPECT_EQ(back->SessionID, "s1");
}

}  // namespace
}  // namespace tolvex::session
