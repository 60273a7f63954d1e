// SPDX-License-Identifier: Apache-2.0
// The test client as a whole process against a real host through the gateway: list,
// connect, info and screen frames (scaled), a file sent byte-identical, "q", "3".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "e2e/support/nodes.hpp"
#include "util/crypto.hpp"
#include "support/xvfb.hpp"

namespace tolvex::e2e {
namespace {

using testing::ReadFile;

TEST(ClientE2E, ListsConnectsReceivesFramesSendsAFileAndLeaves) {
  testing::Xvfb x(640, 480);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  testing::TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  HostProcess host(HostConfig{.useTLS = false});
  host.Start("e2e-host", gw.addr(), x.display(), {"-scale", "0.5"});
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...")) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("Ekran: 640x480 → Gönderilen: 320x240 (scale: 50%)"), 1);

  // The client runs from a folder of its own too (its config.json is created beside it).
  std::string cdir = dir.path() + "/client";
  std::filesystem::create_directories(cdir + "/home/Downloads");
  std::filesystem::copy_file(TOLVEX_REMOTE_EXE, cdir + "/tolvex-remote");
  std::filesystem::permissions(cdir + "/tolvex-remote", std::filesystem::perms::owner_all);
  testing::Child::Options o;
  o.stdinPipe = true;
  o.env["HOME"] = cdir + "/home";
  o.stdoutPath = cdir + "/out";
  o.stderrPath = cdir + "/log";
  testing::Child client({cdir + "/tolvex-remote", "-mode", "client", "-name", "e2e-viewer", "-gateway", gw.addr()}, o);
  auto outHas = [&](const std::string& s) { return WaitForInFile(cdir + "/out", s); };
  auto logHas = [&](const std::string& s, int n = 1) { return WaitForInFile(cdir + "/log", s, n); };

  ASSERT_TRUE(logHas("Gateway'e bağlandı."));
  client.WriteStdin("1\n");
  ASSERT_TRUE(outHas("=== Çevrimiçi Hostlar ===")) << ReadFile(cdir + "/out");
  ASSERT_TRUE(outHas("  1. e2e-host"));

  client.WriteStdin("2\ne2e-host\n");
  ASSERT_TRUE(logHas("Bağlantı kuruldu! Session: ")) << ReadFile(cdir + "/log");
  ASSERT_TRUE(logHas("Host ekran bilgisi: 640x480"));  // the display's own size
  ASSERT_TRUE(logHas("Frame #1 alındı ("));
  EXPECT_EQ(CountInFile(cdir + "/log", ", 320x240)"), 1);  // images come scaled

  std::string payload;
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>((static_cast<unsigned>(i) * 7919u) % 251u));
  std::string path = cdir + "/sample.bin";
  std::ofstream(path, std::ios::binary) << payload;
  client.WriteStdin(path + "\n");
  ASSERT_TRUE(logHas("[DOSYA] ↑ Gönderiliyor: sample.bin (292.97 KB)")) << ReadFile(cdir + "/log");
  ASSERT_TRUE(host.WaitLog("[DOSYA] ✓ Kaydedildi: " + host.downloads() + "/sample.bin")) << ReadFile(host.logPath());
  // The sender says the end once.
  ASSERT_TRUE(logHas("[DOSYA] ✓ sample.bin tamamlandı → " + path));
  EXPECT_EQ(CountInFile(cdir + "/log", "sample.bin tamamlandı"), 1);
  // The receiver says it once too, as "saved".
  EXPECT_EQ(CountInFile(host.logPath(), "Kaydedildi: "), 1);
  EXPECT_EQ(CountInFile(host.logPath(), "tamamlandı"), 0);
  EXPECT_EQ(Sha256Hex(ReadFile(host.downloads() + "/sample.bin")), Sha256Hex(payload));

  client.WriteStdin("q\n");
  ASSERT_TRUE(logHas("Bağlantı kapatılıyor..."));
  ASSERT_TRUE(host.WaitLog("Client bağlantıyı kapattı"));
  // The menu is back and owns standard input: "3" ends client mode.
  client.WriteStdin("3\n");
  EXPECT_EQ(client.Wait(10s), 0);
  EXPECT_TRUE(outHas("Çıkış yapılıyor..."));
  host.child().Signal(SIGKILL);
}

// English operator texts: the host by TOLVEX_LANG, the client by -lang. The host says where
// its settings are, and never prints the password they hold.
TEST(ClientE2E, HostAndClientSpeakEnglishWhenAsked) {
  testing::Xvfb x(640, 480);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  testing::TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  HostProcess host(HostConfig{.useTLS = false});
  host.Start("e2e-host", gw.addr(), x.display(), {}, {{"TOLVEX_LANG", "en"}});
  ASSERT_TRUE(host.WaitLog("Settings: " + host.configPath() + " (the access password is in this file; host mode uses "))
      << ReadFile(host.logPath());
  ASSERT_TRUE(host.WaitLog("Screen capture: X11")) << ReadFile(host.logPath());
  auto cfg = DecodeConfig(ReadFile(host.configPath()));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(ReadFile(host.logPath()).find(cfg->Password), std::string::npos);

  std::string cdir = dir.path() + "/client";
  std::filesystem::create_directories(cdir + "/home/Downloads");
  std::filesystem::copy_file(TOLVEX_REMOTE_EXE, cdir + "/tolvex-remote");
  std::filesystem::permissions(cdir + "/tolvex-remote", std::filesystem::perms::owner_all);
  testing::Child::Options o;
  o.stdinPipe = true;
  o.env["HOME"] = cdir + "/home";
  o.stdoutPath = cdir + "/out";
  o.stderrPath = cdir + "/log";
  testing::Child client(
      {cdir + "/tolvex-remote", "-lang", "en", "-mode", "client", "-name", "e2e-viewer", "-gateway", gw.addr()}, o);
  ASSERT_TRUE(WaitForInFile(cdir + "/log", "Connected to the gateway.")) << ReadFile(cdir + "/log");
  ASSERT_TRUE(WaitForInFile(cdir + "/out", "2. Connect to a host"));
  client.WriteStdin("1\n");
  ASSERT_TRUE(WaitForInFile(cdir + "/out", "=== Hosts online ===")) << ReadFile(cdir + "/out");
  client.WriteStdin("2\ne2e-host\n");
  ASSERT_TRUE(WaitForInFile(cdir + "/log", "Connected! Session: ")) << ReadFile(cdir + "/log");
  ASSERT_TRUE(WaitForInFile(cdir + "/log", "Host screen: 640x480"));
  ASSERT_TRUE(WaitForInFile(cdir + "/log", "Frame #1 received ("));
  // The host's session lines, the demo's wait among them.
  EXPECT_TRUE(host.WaitLog("Waiting for a viewer...")) << ReadFile(host.logPath());
  EXPECT_TRUE(host.WaitLog("Connection request: session="));
  EXPECT_TRUE(host.WaitLog("Connection accepted, the stream starts..."));
  client.WriteStdin("q\n3\n");
  EXPECT_EQ(client.Wait(10s), 0);
  EXPECT_TRUE(WaitForInFile(cdir + "/out", "Quitting..."));
  EXPECT_TRUE(host.WaitLog("The client closed the connection")) << ReadFile(host.logPath());
  EXPECT_EQ(ReadFile(host.logPath()).find("Bağlantı"), std::string::npos) << ReadFile(host.logPath());
  host.child().Signal(SIGKILL);
}

}  // namespace
}  // namespace tolvex::e2e
