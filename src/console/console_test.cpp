// SPDX-License-Identifier: Apache-2.0
// The console against fake parts: the screens and commands on a string stream, the prompt
// slot, and the connection lifecycle on a socketpair link and a fake clock (certificate
// question, reconnect waits, and the rules for racing disconnects and attempts).
#include "console/console.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

#include "session/session_test_support.hpp"
#include "capture/fake_display.hpp"
#include "support/child.hpp"
#include "input/input_test_support.hpp"

namespace tolvex::console {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeGatewayEnd;
using tolvex::testing::LockedOut;
using tolvex::testing::LogCapture;
using tolvex::testing::WaitUntil;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigPathForTesting(dir_.path() + "/config.json");
    display_->AddDisplay({0, 0, 64, 48});
    sys_.openErrno = ENOENT;
  }
  void TearDown() override {
    console_.reset();
    for (auto& e : ends_) e->Close();
    SetConfigPathForTesting("");
  }

  // A console whose dial hands out the prepared results in order (then fails).
  Console& Make(bool useTLS = false) {
    Config cfg = DefaultConfig();
    cfg.Gateway = "gw:1";
    cfg.UseTLS = useTLS;
    cfg.DownloadPath = dir_.path() + "/dl";
    EXPECT_TRUE(cfg.Save().ok());
    ConsoleEnv env;
    env.clock = &clock_;
    env.newDisplay = [this] { return display_; };
    env.input.sys = &sys_;
    env.input.runner = &runner_;
    env.input.warningOut = [](std::string_view) {};
    env.clipboardRunner = &runner_;
    env.out = &out_;
    env.disconnectWait = 2s;
    env.dial = [this](const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, TLSOptions) -> Result<DialResult> {
      std::lock_guard<std::mutex> lk(dialMu_);
      ++dials_;
      if (dialsQ_.empty()) return Error::New("dial tcp gw:1: connection refused");
      auto r = std::move(dialsQ_.front());
      dialsQ_.pop_front();
      return r;
    };
    console_ = std::make_unique<Console>(std::move(env));
    console_->state().config = cfg;
    return *console_;
  }
  // Queues a link that comes up; with `tls` the certificate is new.
  void QueueLink(bool newCert = false) {
    auto [end, conn] = FakeGatewayEnd::Pair("host", "h1");
    ends_.push_back(std::move(end));
    DialResult d{conn, std::nullopt};
    if (newCert) d.tls = TLSResult{std::string(64, 'a'), true};
    std::lock_guard<std::mutex> lk(dialMu_);
    dialsQ_.push_back(d);
  }
  int Dials() {
    std::lock_guard<std::mutex> lk(dialMu_);
    return dials_;
  }
  bool Connected() {
    MutexLock lk(console_->state().mu);
    return console_->state().connected;
  }
  // The attempt that logged its last line has also left its slot.
  bool Settled() {
    return WaitUntil(
        [&] {
          MutexLock lk(console_->state().mu);
          return !console_->state().connecting;
        },
        10s);
  }
  bool Reconnecting() {
    MutexLock lk(console_->state().mu);
    return console_->state().reconnecting;
  }

  tolvex::testing::TempDir dir_;
  std::shared_ptr<FakeDisplay> display_ = std::make_shared<FakeDisplay>();
  tolvex::testing::RecordingSys sys_;
  tolvex::testing::LockedRecordingRunner runner_{{}};
  FakeClock clock_;
  LockedOut buf_;
  std::ostream out_{&buf_};
  LogCapture log_;
  std::mutex dialMu_;
  std::deque<Result<DialResult>> dialsQ_;
  int dials_ = 0;
  std::vector<std::unique_ptr<FakeGatewayEnd>> ends_;
  std::unique_ptr<Console> console_;
};

TEST_F(ConsoleTest, BigDigitsAndScreens) {
  Console& c = Make();
  c.renderBigPassword("27x");
  const std::string B = "\xE2\x96\x88";
  auto row = [&](const char* a, const char* b) {
    std::string s = "    \x1b[1;32m";
    for (const char* p = a; *p; ++p) s += *p == 'X' ? B : " ";
    s += "  ";
    for (const char* p = b; *p; ++p) s += *p == 'X' ? B : " ";
    return s + "  " + "     " + "\x1b[0m\n";
  };
  EXPECT_EQ(buf_.Text(), row("XXXXX", "XXXXX") + row("...XX", "...XX") + row("XXXXX", "..XX.") +
                             row("XX...", ".XX..") + row("XXXXX", "XX..."));

  c.printHelp();
  EXPECT_NE(buf_.Text().find("\nKomutlar:\n  s - Durum göster\n  p - Parolayı yenile\n  g - Gateway değiştir\n"
                             "  t - TLS parmak izi ayarla\n  f - Dosya gönder → Viewer'a\n  r - Yeniden bağlan\n"
                             "  q - Çıkış\n\n  📁 Gelen dosyalar: " +
                             dir_.path() + "/dl\n\n"),
            std::string::npos);
}

TEST_F(ConsoleTest, CommandsAndPrompts) {
  Console& c = Make();
  std::string before = c.state().config.Gateway;
  // "g" then an empty answer: cancelled, nothing saved.
  std::jthread g([&] { c.handleCommand("G"); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  c.dispatchLine("");
  g.join();
  EXPECT_NE(buf_.Text().find("Yeni gateway adresi [gw:1]: İptal edildi\n"), std::string::npos);
  EXPECT_EQ(c.state().config.Gateway, before);

  // "t" with a fingerprint in another form; then a line typed while no prompt is open is a command.
  std::jthread t([&] { c.handleCommand("tls"); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  c.dispatchLine("AB:CD-ef 01");
  t.join();
  EXPECT_EQ(c.state().config.TLSFingerprint, "abcdef01");
  EXPECT_TRUE(c.state().config.UseTLS);
  EXPECT_EQ(LoadConfig()->TLSFingerprint, "abcdef01");
  c.dispatchLine("s x");
  EXPECT_NE(buf_.Text().find("Bilinmeyen komut: s x (h = yardım)\n"), std::string::npos);

  // A second prompt takes the slot; the first gets an empty answer.
  std::optional<std::string> first, second;
  std::jthread p1([&] { first = c.waitPromptInput(); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  std::jthread p2([&] { second = c.waitPromptInput(); });
  p1.join();
  c.dispatchLine("q");  // the open prompt's answer, not the quit command
  p2.join();
  EXPECT_EQ(first, std::string());
  EXPECT_EQ(second, std::string("q"));

  // "f" with no viewer: the message, no prompt.
  c.handleCommand("f");
  EXPECT_NE(buf_.Text().find("[DOSYA] Hata: Aktif oturum yok. Önce bir izleyici bağlanmalı.\n"), std::string::npos);
  EXPECT_FALSE(c.promptOpen());
}

TEST_F(ConsoleTest, ReconnectWaitsDoubleToSixtySeconds) {
  Console& c = Make();
  c.workers().Spawn([&] { c.connect(); });  // nothing to dial: the reconnect loop starts
  ASSERT_TRUE(log_.Wait("Yeniden bağlanma denemesi #1..."));
  EXPECT_TRUE(log_.Has("Bağlantı hatası: dial tcp gw:1: connection refused"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.TotalSlept(), 3s);
  std::vector<long> waits;
  for (int i = 2; i <= 8; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    auto before = clock_.TotalSlept();
    clock_.Advance(60s);
    ASSERT_TRUE(log_.Wait("Yeniden bağlanma denemesi #" + std::to_string(i) + "..."));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.TotalSlept() - before).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{6, 12, 24, 48, 60, 60, 60}));
  // disconnect while the loop waits: it ends, nothing is logged.
  c.disconnect();
  EXPECT_TRUE(WaitUntil([&] { return !Reconnecting(); }, 10s));
  EXPECT_FALSE(log_.Has("Bağlantı kesildi"));
}

TEST_F(ConsoleTest, CertificateQuestion) {
  Console& c = Make(true);
  // Refused in connect: the link closes and nothing retries.
  QueueLink(true);
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  // An attempt waiting at the question keeps a second connect and a reconnect loop out.
  c.connect();
  c.startReconnect();
  EXPECT_EQ(Dials(), 1);
  c.dispatchLine("E");
  ASSERT_TRUE(log_.Wait("TOFU: Bağlantı reddedildi"));
  ASSERT_TRUE(Settled());
  // The fingerprint in two rows of 16 pairs, inside the box's edges.
  const std::string row = "║  " + formatFingerprint(std::string(32, 'a')) + std::string(18, ' ') + "║\n";
  EXPECT_NE(buf_.Text().find(row + row), std::string::npos) << buf_.Text();
  EXPECT_NE(buf_.Text().find("Kabul et (e/H): "), std::string::npos);
  EXPECT_FALSE(Connected());
  EXPECT_FALSE(Reconnecting());

  // Refused in the reconnect loop: asked again at once; then trusted and saved.
  QueueLink(true);
  QueueLink(true);
  c.workers().Spawn([&] { c.startReconnect(); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  c.dispatchLine("no");
  ASSERT_TRUE(log_.Wait("Yeniden bağlanma denemesi #2..."));
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  EXPECT_EQ(clock_.TotalSlept(), 0ns);
  c.dispatchLine("evet");
  ASSERT_TRUE(log_.Wait("Yeniden bağlandı!"));
  EXPECT_TRUE(log_.Has("TOFU: Parmak izi kaydedildi"));
  EXPECT_EQ(LoadConfig()->TLSFingerprint, std::string(64, 'a'));
}

TEST_F(ConsoleTest, OneDisconnectAndOneReconnectLoopPerLostLink) {
  Console& c = Make();
  QueueLink();
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(log_.Wait("Bağlandı: gw:1"));
  std::shared_ptr<Link> link;
  {
    MutexLock lk(c.state().mu);
    link = c.state().link;
  }
  // The link breaks; its loop, its heartbeat and a command all take it down at once.
  ends_[0]->Close();
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { c.disconnectLink(link); });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(log_.Wait("Yeniden bağlanma denemesi #1..."));
  // A late call from the old link's loop or heartbeat never stops the new loop.
  c.disconnectLink(link);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(Reconnecting());
  EXPECT_EQ(log_.Count("Bağlantı kesildi"), 1);
  EXPECT_EQ(log_.Count("Yeniden bağlanma denemesi #1..."), 1);

  // The loop brings a new link up; an old straggler's disconnect does not touch it.
  QueueLink();
  clock_.Advance(3s);
  ASSERT_TRUE(log_.Wait("Yeniden bağlandı!"));
  c.disconnectLink(link);
  EXPECT_TRUE(Connected());
  c.disconnect();
  // The line comes from whichever of the two (this call or the link's own loop) marks the
  // link down first, so it may land just after this call returns.
  ASSERT_TRUE(log_.Wait("Bağlantı kesildi", 2));
  EXPECT_EQ(log_.Count("Bağlantı kesildi"), 2);
}

TEST_F(ConsoleTest, SilentGatewayIsDroppedAfterThePongTimeoutAndReconnected) {
  Console& c = Make();
  QueueLink();
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(log_.Wait("Bağlandı: gw:1"));
  // Pings every 30 s, no pong: the first tick past 95 s (at 120 s) gives the link up.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(30s);
    ASSERT_TRUE(ends_[0]->ReadMsgOfType("ping")) << tick;
  }
  EXPECT_FALSE(log_.Has("Bağlantı kayboldu"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(30s);
  ASSERT_TRUE(log_.Wait("Bağlantı kayboldu (pong timeout)"));
  ASSERT_TRUE(log_.Wait("Yeniden bağlanma denemesi #1..."));
  EXPECT_EQ(log_.Count("Bağlantı kesildi"), 1);
  EXPECT_FALSE(log_.Has("Heartbeat hatası"));
}

TEST_F(ConsoleTest, FailedAttemptsInputControllerIsClosedWhenTheNextIsStored) {
  Console& c = Make(true);
  QueueLink(true);
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  c.dispatchLine("");
  ASSERT_TRUE(log_.Wait("TOFU: Bağlantı reddedildi"));
  ASSERT_TRUE(Settled());
  std::shared_ptr<InputController> left;
  {
    MutexLock lk(c.state().mu);
    left = c.state().inputController;
  }
  ASSERT_TRUE(left);
  QueueLink();
  {
    MutexLock lk(c.state().mu);
    c.state().config.UseTLS = false;
  }
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(log_.Wait("Bağlandı: gw:1"));
  MutexLock lk(c.state().mu);
  EXPECT_NE(c.state().inputController, left);
  EXPECT_EQ(left.use_count(), 1);  // nobody holds the failed attempt's controller any more
}

// Threads of this process.
int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// A page reloaded within a fraction of a second ("close", then "connect") and a "connect"
// without "close": one capture and one send worker stay, one frame per capture interval.
TEST_F(ConsoleTest, ReloadedPageKeepsOneStream) {
  Console& c = Make();
  {
    MutexLock lk(c.state().mu);
    c.state().config.DeltaMode = false;
    c.state().config.FPS = 10;
  }
  QueueLink();
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(log_.Wait("Bağlandı: gw:1"));
  FakeGatewayEnd& gw = *ends_[0];
  auto connect = [&](const std::string& session) { ASSERT_TRUE(gw.Connect(session)); };
  connect("s1");
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // heartbeat and capture worker
  (void)gw.DrainScreenFrames(300ms);
  int threads = ThreadCount();
  ASSERT_TRUE(gw.Write("close", "s1").ok());
  connect("s2");
  connect("s3");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  (void)gw.DrainScreenFrames(300ms);
  EXPECT_EQ(ThreadCount(), threads);
  int frames = 0;
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(100ms);
    frames += gw.DrainScreenFrames(150ms);
  }
  EXPECT_GE(frames, 5);
  EXPECT_LE(frames, 11);
  c.disconnect();
}

// A gateway's "err" carrying escape sequences (an OSC 52 clipboard write, BEL, clear screen)
// and a session ID with a forged line reach the log escaped.
TEST_F(ConsoleTest, PeerTextsReachTheTerminalEscaped) {
  Console& c = Make();
  QueueLink();
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(log_.Wait("Bağlandı: gw:1"));
  Msg err;
  err.Type = "err";
  err.Error = "x\x1b]52;c;aGk=\x07y\x1b[2J";
  ASSERT_TRUE(ends_[0]->Write(err).ok());
  ASSERT_TRUE(ends_[0]->Write("connect", "s\r\n2026/01/01 forged").ok());
  ASSERT_TRUE(log_.Wait("Bağlantı isteği: "));
  EXPECT_TRUE(log_.Has("Gateway hatası: x\\x1b]52;c;aGk=\\x07y\\x1b[2J")) << log_.All();
  EXPECT_TRUE(log_.Has("Bağlantı isteği: session=s\\r\\n2026/01/01 forged")) << log_.All();
  EXPECT_EQ(log_.All().find('\x1b'), std::string::npos);
  c.disconnect();
}

// A trusted fingerprint that cannot be saved is logged as not saved; closing our own link
// on disconnect is not reported as an error.
TEST_F(ConsoleTest, FailedSaveIsLoggedAsFailedAndOwnCloseIsQuiet) {
  Console& c = Make(true);
  QueueLink(true);
  SetConfigPathForTesting(dir_.path() + "/gone/config.json");
  c.workers().Spawn([&] { c.connect(); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  c.dispatchLine("e");
  ASSERT_TRUE(log_.Wait("Bağlandı (TLS): gw:1"));
  EXPECT_TRUE(log_.Has("TOFU: Parmak izi kaydedilemedi: ")) << log_.All();
  EXPECT_FALSE(log_.Has("TOFU: Parmak izi kaydedildi"));

  c.disconnect();
  ASSERT_TRUE(log_.Wait("Bağlantı kesildi"));
  EXPECT_FALSE(log_.Has("closed network connection")) << log_.All();
  EXPECT_FALSE(log_.Has("Bağlantı koptu")) << log_.All();

  // The gateway command saves too.
  std::jthread g([&] { c.handleCommand("g"); });
  ASSERT_TRUE(WaitUntil([&] { return c.promptOpen(); }, 10s));
  c.dispatchLine("gw:2");
  g.join();
  EXPECT_TRUE(log_.Has("config.json kaydedilemedi: ")) << log_.All();
}

}  // namespace
}  // namespace tolvex::console
