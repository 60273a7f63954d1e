// SPDX-License-Identifier: Apache-2.0
// The test client's menu and session against the gateway's end of a socketpair, with
// standard input on a pipe.
#include "app/test_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "session/session_test_support.hpp"
#include "support/child.hpp"
#include "util/codec.hpp"

namespace tolvex::app {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeGatewayEnd;
using tolvex::testing::LockedOut;
using tolvex::testing::LogCapture;

// "one" is read; the worker gets the buffered "two", then blocks on "thr", which has no line feed.
// The stop makes that read return nullopt while "thr" stays buffered, so "ee\n" later completes
// "three".
TEST(LineReader, StopInterruptsAWaitingReadAndKeepsBufferedLines) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  LineReader in(p[0]);
  // The 11 bytes are two full lines and a partial one, all read by the first call.
  ASSERT_EQ(write(p[1], "one\ntwo\nthr", 11), 11);
  EXPECT_EQ(in.ReadLine(), "one");
  std::stop_source stop;
  std::optional<std::string> got = "unset";
  std::jthread t([&] {
    EXPECT_EQ(in.ReadLine(), "two");
    got = in.ReadLine(stop.get_token());  // "thr" has no line feed yet: waits
  });
  // The pause lets the worker block in poll; the stop would also be caught by the check before
  // poll.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  t.join();
  EXPECT_FALSE(got.has_value());
  // The partial line stays for the next reader; end of input hands out the rest.
  ASSERT_EQ(write(p[1], "ee\nlast", 7), 7);
  close(p[1]);
  EXPECT_EQ(in.ReadLine(), "three");
  EXPECT_EQ(in.ReadLine(), "last");
  EXPECT_FALSE(in.ReadLine().has_value());
  close(p[0]);
}

// Runs the client menu on its own thread, with standard input on a pipe, the link on a fake
// gateway end, captured output and downloads in a temp dir.
class TestClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(stdin_), 0);
    auto [end, conn] = FakeGatewayEnd::Pair("client", "c1");
    gw_ = std::move(end);
    ClientEnv env;
    env.stdinFd = stdin_[0];
    env.out = &out_;
    // The dial ignores its arguments and hands back the prepared end of the socketpair.
    env.dial = [conn = conn](const std::string&, const std::string&, const std::string&) {
      return Result<std::shared_ptr<GatewayConn>>(conn);
    };
    env.loadConfig = [this]() -> Result<Config> {
      Config c;
      c.DownloadPath = dir_.path();
      return c;
    };
    client_ = std::jthread([this, env = std::move(env)] { runClientWithEnv("c1", "gw:1", env); });
  }
  void TearDown() override {
    // Closing the write end gives the menu end of input, so its ReadLine returns nullopt and the
    // client thread ends; the join depends on this.
    if (stdin_[1] >= 0) close(stdin_[1]);
    if (client_.joinable()) client_.join();
    close(stdin_[0]);
  }
  void Type(const std::string& line) {
    std::string s = line + "\n";
    ASSERT_EQ(write(stdin_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  bool WaitOut(const std::string& needle, int n = 1) {
    return tolvex::testing::WaitUntil(
        [&] {
          std::string t = outBuf_.Text();
          int c = 0;
          // Searching again from p + 1 counts every occurrence, so WaitOut("Seçim: ", 2) waits for
          // the second menu prompt.
          for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++c;
          return c >= n;
        },
        10s);
  }
  void SendData(const DataFrame& df, const std::string& session) {
    Msg m;
    m.Type = "data";
    m.SessionID = session;
    m.PayloadB64 = EncodeDataFrame(df).value();
    ASSERT_TRUE(gw_->Write(m).ok());
  }
  // Opens a session "s" with host h1.
  void OpenSession() {
    // Drives menu choice 2 and answers the connect request with session "s".
    Type("2");
    ASSERT_TRUE(WaitOut("Host ID: "));
    Type("h1");
    auto req = gw_->ReadMsgOfType("connect");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Target, "h1");
    Msg ok;
    ok.Type = "connect";
    ok.SessionID = "s";
    ASSERT_TRUE(gw_->Write(ok).ok());
    ASSERT_TRUE(log_.Wait("Bağlantı kuruldu! Session: s"));
  }

  tolvex::testing::TempDir dir_;
  LogCapture log_;
  int stdin_[2] = {-1, -1};
  LockedOut outBuf_;
  std::ostream out_{&outBuf_};
  std::unique_ptr<FakeGatewayEnd> gw_;
  std::jthread client_;
};

TEST_F(TestClient, MenuListsHostsAndRejectsOtherChoices) {
  ASSERT_TRUE(WaitOut("Seçim: "));
  // Surrounding spaces are trimmed, so " 1 " selects the list.
  Type(" 1 ");
  auto req = gw_->ReadMsgOfType("list_hosts");
  ASSERT_TRUE(req);
  Msg reply;
  reply.Type = "list_hosts";
  reply.PayloadB64 = Base64Encode(R"j(["h1 (box)","h2"])j");
  ASSERT_TRUE(gw_->Write(reply).ok());
  ASSERT_TRUE(WaitOut("  2. h2\n"));
  EXPECT_NE(outBuf_.Text().find("\n=== Çevrimiçi Hostlar ===\n  1. h1 (box)\n"), std::string::npos);

  Type("1");
  ASSERT_TRUE(gw_->ReadMsgOfType("list_hosts"));
  ASSERT_TRUE(gw_->Write("pong").ok());  // whatever comes next is taken as the reply
  ASSERT_TRUE(log_.Wait("Beklenmeyen yanıt: pong"));

  Type("1");
  ASSERT_TRUE(gw_->ReadMsgOfType("list_hosts"));
  reply.PayloadB64 = Base64Encode("[]");
  ASSERT_TRUE(gw_->Write(reply).ok());
  ASSERT_TRUE(WaitOut("  (yok)\n"));

  Type("11");
  ASSERT_TRUE(WaitOut("Geçersiz seçim\n"));
  Type("2");
  // An empty host ID must return to the menu without sending a connect, which the final check
  // confirms.
  Type("");  // empty host ID: back to the menu without a request
  Type("3");
  client_.join();
  EXPECT_TRUE(WaitOut("Çıkış yapılıyor...\n"));
  EXPECT_FALSE(log_.Has("Host'a bağlanılıyor"));
}

TEST_F(TestClient, SessionLogsFramesSendsAFileAndLeavesWithQ) {
  OpenSession();
  DataFrame info;
  info.Type = FrameTypeInfo;
  info.Width = 1280;
  info.Height = 720;
  SendData(info, "s");
  DataFrame screen;
  screen.Type = FrameTypeScreen;
  screen.Data = std::string(1234, 'j');
  screen.Width = 640;
  screen.Height = 360;
  // With the info frame first, 100 screen frames produce log lines only for frames #1 and #100.
  for (int i = 0; i < 100; ++i) SendData(screen, "s");
  ASSERT_TRUE(log_.Wait("Frame #100 alındı (1234 bytes, 640x360)"));
  EXPECT_TRUE(log_.Has("Host ekran bilgisi: 1280x720"));
  EXPECT_TRUE(log_.Has("Frame #1 alındı (1234 bytes, 640x360)"));
  EXPECT_EQ(log_.Count("alındı ("), 2);

  // Only the lower-case words end a session; "Q" goes down the file path branch.
  Type("Q");  // not "q": a path
  ASSERT_TRUE(log_.Wait("[HATA] Dosya bulunamadı: Q"));
  // The folder exists, so it reaches the transfer manager, which refuses it.
  Type(dir_.path());
  ASSERT_TRUE(log_.Wait("[DOSYA] Gönderme hatası: dizin gönderilemez"));
  std::string file = dir_.path() + "/up.bin";
  {
    std::ofstream(file) << "payload";
  }
  Type(file);
  auto start = gw_->ReadMsgOfType("file_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->SessionID, "s");
  EXPECT_EQ(start->FileName, "up.bin");
  ASSERT_TRUE(log_.Wait("[DOSYA] ↑ Gönderiliyor: up.bin (7 B)"));
  ASSERT_TRUE(gw_->ReadMsgOfType("file_end"));

  // The line is trimmed before matching, so "  quit  " ends the session.
  Type("  quit  ");
  auto close = gw_->ReadMsgOfType("close");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->SessionID, "s");
  // The session's end pings; frames still in flight are dropped until the pong.
  SendData(screen, "s");
  ASSERT_TRUE(gw_->ReadMsgOfType("ping"));
  ASSERT_TRUE(gw_->Write("pong").ok());
  // The second prompt shows that the menu is back after the drain.
  ASSERT_TRUE(WaitOut("Seçim: ", 2));
  // The menu owns the link again: the list reply reaches it.
  Type("1");
  ASSERT_TRUE(gw_->ReadMsgOfType("list_hosts"));
  Msg reply;
  reply.Type = "list_hosts";
  reply.PayloadB64 = Base64Encode(R"(["h1"])");
  ASSERT_TRUE(gw_->Write(reply).ok());
  ASSERT_TRUE(WaitOut("  1. h1\n"));
  Type("3");
  client_.join();
}

// A host name is another machine's text: it cannot forge menu lines or drive the terminal.
TEST_F(TestClient, HostNamesAreShownWithControlCharactersEscaped) {
  Type("1");
  ASSERT_TRUE(gw_->ReadMsgOfType("list_hosts"));
  Msg reply;
  reply.Type = "list_hosts";
  // The first name carries a line feed that would forge a "2." line and escape sequences that
  // would clear the screen and change colour.
  nlohmann::json names = {"pc\n  2. sahte\u001b[2J\u001b[31m", "masaüstü"};
  reply.PayloadB64 = Base64Encode(names.dump());
  ASSERT_TRUE(gw_->Write(reply).ok());
  ASSERT_TRUE(WaitOut("  2. masaüstü\n"));
  // The line feed and escape bytes appear as \n and \x1b, and no raw ESC byte is left in the
  // output.
  EXPECT_NE(outBuf_.Text().find("  1. pc\\n  2. sahte\\x1b[2J\\x1b[31m\n"), std::string::npos) << outBuf_.Text();
  EXPECT_EQ(outBuf_.Text().find('\x1b'), std::string::npos);
  Type("3");
  client_.join();
}

// Lines typed ahead of the session's end (a "3" right after "q") are the menu's.
TEST_F(TestClient, LinesTypedWhileTheSessionEndsReachTheMenu) {
  OpenSession();
  // Both lines arrive in one write, so the session's line worker may read "3" as well; it must
  // come back to the menu instead of being taken as a path.
  std::string both = "q\n3\n";
  ASSERT_EQ(write(stdin_[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  ASSERT_TRUE(gw_->ReadMsgOfType("close"));
  ASSERT_TRUE(gw_->ReadMsgOfType("ping"));
  ASSERT_TRUE(gw_->Write("pong").ok());
  EXPECT_TRUE(WaitOut("Çıkış yapılıyor...\n"));
  client_.join();
  EXPECT_FALSE(log_.Has("[HATA] Dosya bulunamadı: 3"));
}

// A refused connect logs the gateway's error and returns straight to the menu, without any drain.
TEST_F(TestClient, HostCloseAndRefusalReturnToTheMenu) {
  Type("2");
  Type("nobody");
  ASSERT_TRUE(gw_->ReadMsgOfType("connect"));
  Msg err;
  err.Type = "err";
  err.Error = "host offline";
  ASSERT_TRUE(gw_->Write(err).ok());
  ASSERT_TRUE(log_.Wait("Bağlantı hatası: host offline"));

  OpenSession();
  // A host close ends the session, but the client still sends the drain ping and waits for its
  // pong.
  ASSERT_TRUE(gw_->Write("close").ok());
  ASSERT_TRUE(log_.Wait("Host bağlantıyı kapattı"));
  ASSERT_TRUE(gw_->ReadMsgOfType("ping"));
  ASSERT_TRUE(gw_->Write("pong").ok());
  // The third prompt follows the start, the refusal and the closed session.
  ASSERT_TRUE(WaitOut("Seçim: ", 3));
  // The next line is the menu's, not a leftover session worker's.
  Type("3");
  client_.join();
  EXPECT_FALSE(log_.Has("[HATA] Dosya bulunamadı"));
}

TEST_F(TestClient, LinkLossEndsTheSession) {
  OpenSession();
  // Closing the gateway end makes ReadMsg fail, which pushes a link error; no drain ping follows.
  gw_->Close();
  ASSERT_TRUE(log_.Wait("Bağlantı koptu: "));
  ASSERT_TRUE(WaitOut("Seçim: ", 2));
  Type("1");  // the menu is back; the dead link fails the list request
  // Which failure appears depends on whether the write or the read on the dead link fails first.
  ASSERT_TRUE(tolvex::testing::WaitUntil(
      [&] { return log_.Has("Liste isteği gönderilemedi: ") || log_.Has("Liste yanıtı alınamadı: "); }, 10s))
      << log_.All();
  Type("3");
  client_.join();
}

}  // namespace
}  // namespace tolvex::app
