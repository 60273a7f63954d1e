// SPDX-License-Identifier: Apache-2.0
#include "app/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/child.hpp"
#include "config/config.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Child;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

// ---------------------------------------------------------------------------------------
// Child mode: the test program re-runs itself as the whole program with fake runners.
// A host session lasts until the file "<dir>/end<N>" exists; the clock never moves, so a
// reconnect wait ends only through the shutdown signal.

std::vector<std::string> ownArgs() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

[[maybe_unused]] const bool kChildMode = [] {
  const char* dir = std::getenv("TOLVEX_ENTRY_CHILD_DIR");
  if (dir == nullptr) return false;
  std::string control = dir;
  static FakeClock clock;
  Runners r;
  static std::atomic<int> sessions{0};
  r.runHost = [control](std::stop_token, const HostOptions& o) {
    int n = ++sessions;
    log::Printf("fake host session {} id={} gw={} fps={} q={} scale={} delta={}", n, o.hostID, o.gatewayAddr, o.fps,
                o.quality, o.scale, o.useDelta);
    std::string end = control + "/end" + std::to_string(n);
    while (!std::filesystem::exists(end)) std::this_thread::sleep_for(10ms);
    log::Printf("fake host session {} ended", n);
  };
  r.runClient = [](const std::string& id, const std::string& gw) {
    log::Printf("fake client id={} gw={}", id, gw);
    // A write to a link whose peer has gone must fail, not kill the program.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      ::close(sv[1]);
      errno = 0;
      ssize_t n = ::write(sv[0], "x", 1);
      log::Printf("write after peer closed: {} {}", n, std::strerror(errno));
      ::close(sv[0]);
    }
  };
  r.runGUI = [](std::stop_token shutdown) {
    log::Printf("fake gui {}", shutdown.stop_possible() ? "with shutdown signal" : "alone");
    if (!shutdown.stop_possible()) return;
    // Stays up until the signal worker fires the shutdown signal.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, shutdown, [] { return false; });
    log::Printf("fake gui saw the shutdown signal");
  };
  std::exit(Main(ownArgs(), r, clock, std::cin, std::cout));
}();

struct Run {
  TempDir dir;
  std::string out_path, errPath;
  Child child;
  std::string out() const { return ReadFile(out_path); }
  std::string err() const { return ReadFile(errPath); }
};

// Starts `program` with args; `fake` selects the test program with fake runners.
std::unique_ptr<Run> start(bool fake, const std::vector<std::string>& args, bool stdinPipe = false) {
  auto run = std::make_unique<Run>();
  run->out_path = run->dir.path() + "/stdout";
  run->errPath = run->dir.path() + "/stderr";
  std::vector<std::string> argv;
  Child::Options opts;
  opts.stdoutPath = run->out_path;
  opts.stderrPath = run->errPath;
  opts.stdinPipe = stdinPipe;
  if (fake) {
    argv.push_back(std::filesystem::canonical("/proc/self/exe").string());
    opts.env["TOLVEX_ENTRY_CHILD_DIR"] = run->dir.path();
  } else {
    // A copy of the real program in the run's folder, with HOME there too: its config.json
    // (kept beside the executable) and download folder stay out of the build and the home.
    std::string exe = run->dir.path() + "/tolvex-remote";
    std::filesystem::copy_file(TOLVEX_BINARY_DIR "/src/app/tolvex-remote", exe);
    argv.push_back(exe);
    opts.env["HOME"] = run->dir.path();
  }
  argv.insert(argv.end(), args.begin(), args.end());
  run->child = Child(argv, opts);
  return run;
}

const char kBanner[] =
    "╔═══════════════════════════════════════════╗\n"
    "║         Tolvex Remote Desktop             ║\n"
    "║            Version 1.2.0                   ║\n"
    "╚═══════════════════════════════════════════╝\n"
    "\n";

// ---------------------------------------------------------------------------------------

TEST(Options, NamesDefaultsAndHelpTexts) {
  FlagSet fs("tolvex-remote");
  CommandLine cl;
  defineOptions(fs, cl);
  EXPECT_EQ(cl.gateway, "127.0.0.1:7070");
  EXPECT_EQ(cl.fps, 10);
  EXPECT_EQ(cl.quality, 50);
  EXPECT_EQ(cl.scale, 1.0);
  EXPECT_FALSE(cl.delta || cl.gui);
  EXPECT_EQ(fs.Usage(),
            "Usage of tolvex-remote:\n"
            "  -delta\n    \ttile-change mode: send only changed regions (host mode)\n"
            "  -fps int\n    \tscreen capture FPS (host mode) (default 10)\n"
            "  -gateway string\n    \tthe gateway relay, host:port (default \"127.0.0.1:7070\")\n"
            "  -gui\n    \tstart the console (also with no arguments)\n"
            "  -lang string\n    \tlanguage of the operator texts: tr (default) or en; else TOLVEX_LANG or "
            "\"language\" in config.json\n"
            "  -mode string\n    \thost | client | gui (asked when missing)\n"
            "  -name string\n    \tthe host ID in host mode, the client ID in client mode (default: the machine's "
            "name)\n"
            "  -quality int\n    \tJPEG quality 1-100 (host mode) (default 50)\n"
            "  -scale float\n    \tresolution scale 0.25-1.0 (0.5 = half size, smaller = faster; host mode) (default "
            "1)\n");
  ASSERT_TRUE(fs.Parse({"-mode", "host", "-name=402-517-093", "--gateway", "gw:9", "-fps", "0", "-quality", "-5",
                        "-scale", "7.5", "-delta"})
                  .ok());
  EXPECT_EQ(cl.mode, "host");
  EXPECT_EQ(cl.name, "402-517-093");
  EXPECT_EQ(cl.gateway, "gw:9");
  EXPECT_EQ(cl.fps, 0);  // ranges are the runner's business
  EXPECT_EQ(cl.quality, -5);
  EXPECT_EQ(cl.scale, 7.5);
  EXPECT_TRUE(cl.delta);
}

TEST(ModeQuestion, Answers) {
  struct Case {
    std::string input;
    std::optional<std::string> mode;
  } cases[] = {
      {"1\n", "host"},     {"host\n", "host"}, {"  host \t\n", "host"}, {"2\n", "client"},
      {"client", "client"}, {"Host\n", {}},     {"gui\n", {}},          {"\n", {}},
      {"", {}},             {"3\n", {}},        {"1 2\n", {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(askMode(in, out), c.mode) << c.input;
    EXPECT_EQ(out.str(),
              "Mode seçin:\n  1. Host (Bu bilgisayarı kontrol edilebilir yap)\n"
              "  2. Client (Başka bir bilgisayara bağlan)\nSeçim (1/2): ");
  }
  // In English on request.
  msg::SetLanguage(msg::Lang::English);
  std::istringstream in("2\n");
  std::ostringstream out;
  EXPECT_EQ(askMode(in, out), "client");
  msg::SetLanguage(msg::Lang::Turkish);
  EXPECT_EQ(out.str(), "Choose a mode:\n  1. Host (let this computer be controlled)\n"
                       "  2. Client (connect to another computer)\nChoice (1/2): ");
  std::ostringstream banner;
  printBanner(banner);
  EXPECT_EQ(banner.str(), kBanner);
}

// Reconnect loop on a fake clock.
class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override { log::SetSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string lastLine() {
    auto l = lines();
    return l.empty() ? "" : l.back();
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  FakeClock clock_;
  std::stop_source shutdown_;
  std::atomic<int> sessions_{0};
};

TEST_F(ReconnectTest, DelaysDoubleToThirtySecondsAndNeverReset) {
  HostOptions seen;
  std::vector<bool> later;
  Runners r;
  r.runHost = [&](std::stop_token, const HostOptions& o) {
    seen = o;
    later.push_back(o.laterSession);
    ++sessions_;
  };
  HostOptions opts{"402-517-093", "gw:7070", 15, 80, 0.5, true};
  std::jthread loop([&] { runHostWithReconnect(shutdown_.get_token(), opts, r, clock_); });
  const char* texts[] = {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"};
  int secs[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return sessions_ == i + 1 && clock_.Sleepers() == 1; }, 10s)) << i;
    EXPECT_THAT(lastLine(), HasSubstr(std::string("⟳ Yeniden bağlanılıyor... ") + texts[i] + " sonra"));
    clock_.Advance(std::chrono::seconds(secs[i]) - 1ms);
    EXPECT_EQ(sessions_, i + 1);  // not a moment early
    clock_.Advance(1ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return sessions_ == 9 && clock_.Sleepers() == 1; }, 10s));
  EXPECT_EQ(seen.hostID, "402-517-093");
  EXPECT_EQ(seen.gatewayAddr, "gw:7070");
  EXPECT_EQ(seen.fps, 15);
  EXPECT_EQ(seen.quality, 80);
  EXPECT_EQ(seen.scale, 0.5);
  EXPECT_TRUE(seen.useDelta);
  // Only the first session may end the process on a failed dial.
  ASSERT_GE(later.size(), 3u);
  EXPECT_FALSE(later[0]);
  EXPECT_TRUE(later[1]);
  EXPECT_TRUE(later[2]);
  // Shutdown during a wait ends the loop without another session.
  shutdown_.request_stop();
  loop.join();
  EXPECT_EQ(sessions_, 9);
}

TEST_F(ReconnectTest, ShutdownBeforeStartOrDuringASession) {
  Runners r;
  r.runHost = [&](std::stop_token, const HostOptions&) { ++sessions_; };
  shutdown_.request_stop();
  runHostWithReconnect(shutdown_.get_token(), {}, r, clock_);
  EXPECT_EQ(sessions_, 0);

  // The signal arrives while a session runs: it finishes, then no wait and no new session.
  std::stop_source second;
  r.runHost = [&](std::stop_token ctx, const HostOptions&) {
    ++sessions_;
    second.request_stop();
    EXPECT_TRUE(ctx.stop_requested());
  };
  runHostWithReconnect(second.get_token(), {}, r, clock_);
  EXPECT_EQ(sessions_, 1);
  EXPECT_EQ(clock_.TotalSlept(), Clock::Duration::zero());
  EXPECT_THAT(lines(), Not(::testing::Contains(HasSubstr("Yeniden"))));
}

TEST(ClientRunner, RunsOnceUnlessShutDown) {
  int calls = 0;
  std::string id, gw;
  Runners r;
  r.runClient = [&](const std::string& a, const std::string& b) {
    ++calls;
    id = a;
    gw = b;
  };
  std::stop_source s;
  runClientWithReconnect(s.get_token(), "c1", "gw:1", r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(id, "c1");
  EXPECT_EQ(gw, "gw:1");
  s.request_stop();
  runClientWithReconnect(s.get_token(), "c1", "gw:1", r);
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------------------
// The built program.

TEST(Program, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
    bool banner = false;  // the rate is checked once the mode is known
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of tolvex-remote:\n  -delta\n"},
      {{"-mode", "host", "-fps", "ten"}, 2, "invalid value \"ten\" for flag -fps: parse error\nUsage of"},
      {{"-gateway"}, 2, "flag needs an argument: -gateway\nUsage of"},
      {{"-delta=maybe"}, 2, "invalid boolean value \"maybe\" for -delta: parse error\nUsage of"},
      {{"-mode", "host", "-fps", "0"}, 2, "invalid value \"0\" for flag -fps: must be at least 1\nUsage of", true},
      {{"-mode", "host", "-scale", "0", "-delta"}, 2,
       "invalid value \"0\" for flag -scale: must be between 0.25 and 1.0\nUsage of", true},
      {{"-mode", "host", "-scale", "1.5"}, 2,
       "invalid value \"1.5\" for flag -scale: must be between 0.25 and 1.0\nUsage of", true},
      {{"-mode", "host", "-scale", "0.2"}, 2,
       "invalid value \"0.2\" for flag -scale: must be between 0.25 and 1.0\nUsage of", true},
      {{"-mode", "host", "-scale", "nan"}, 2,
       "invalid value \"nan\" for flag -scale: must be between 0.25 and 1.0\nUsage of", true},
      {{"-lang", "de", "-mode", "host"}, 2, "invalid value \"de\" for flag -lang: must be tr or en\nUsage of"},
      {{"-h"}, 0, "Usage of tolvex-remote:\n"},
      {{"--help"}, 0, "Usage of tolvex-remote:\n"},
  };
  for (const auto& c : cases) {
    auto run = start(false, c.args);
    EXPECT_EQ(run->child.Wait(60s), c.status) << c.args[0];
    EXPECT_EQ(run->err().substr(0, c.errStart.size()), c.errStart);
    EXPECT_THAT(run->err(), HasSubstr("  -scale float\n"));
    EXPECT_EQ(run->out(), c.banner ? kBanner : "");
  }
}

TEST(Program, VersionEndsAtOnce) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"}, {"--version", "-mode", "host"}}) {
    auto run = start(false, args);
    EXPECT_EQ(run->child.Wait(60s), 0) << args[0];
    EXPECT_EQ(run->out(), "tolvex-remote 1.2.0\n");  // no banner, no mode question
    EXPECT_EQ(run->err(), "");
  }
}

TEST(Program, FatalPathsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out, err;
  } cases[] = {
      {{"-mode", "Host"}, "", kBanner, "Geçersiz mode: Host\n"},
      {{"-lang", "en", "-mode", "Host"}, "", kBanner, "Invalid mode: Host\n"},
      {{"-lang=EN", "-name", "n"}, "", std::string(kBanner) + "Choose a mode:\n", "Invalid choice\n"},
      {{"-name", "n"}, "Host\n", std::string(kBanner) + "Mode seçin:\n", "Geçersiz seçim\n"},
      {{"-name", "n"}, "", std::string(kBanner) + "Mode seçin:\n", "Geçersiz seçim\n"},
      // The real runners end with their own fatal line here (no desktop, no gateway on port 1);
      // the first line after the banner shows which runner ran (host mode first says where its
      // settings are).
      {{"-name", "n", "-gateway", "127.0.0.1:1"}, " 1 \n", kBanner, "Ayarlar: "},
      {{"-mode", "client", "-gateway", "127.0.0.1:1"}, "", kBanner, "CLIENT mode başlatılıyor: "},
  };
  for (const auto& c : cases) {
    auto run = start(false, c.args, true);
    run->child.WriteStdin(c.input);
    run->child.CloseStdin();
    EXPECT_EQ(run->child.Wait(60s), 1) << c.err;
    EXPECT_EQ(run->out().substr(0, c.out.size()), c.out);
    std::string err = run->err();
    // "2025/03/07 09:05:31 " and then the text.
    ASSERT_GT(err.size(), 20u) << c.err;
    EXPECT_EQ(err.substr(20, c.err.size()), c.err);
  }
}

TEST(Program, ConsolePaths) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"-gui", "-mode", "host"}, {"-gui=true"}, {"-lang", "en"}, {"--lang=tr"}}) {
    auto run = start(true, args);
    EXPECT_EQ(run->child.Wait(60s), 0);
    EXPECT_EQ(run->out(), "");  // no banner
    EXPECT_THAT(run->err(), HasSubstr("fake gui alone"));
  }
  // Through -mode: banner, signal worker, and the console learns of the signal.
  auto run = start(true, {"-mode", "gui"});
  ASSERT_TRUE(WaitUntil([&] { return run->err().find("fake gui with shutdown signal") != std::string::npos; }, 60s));
  EXPECT_EQ(run->out(), kBanner);
  run->child.Signal(SIGINT);
  EXPECT_EQ(run->child.Wait(60s), 0);
  EXPECT_THAT(run->err(), HasSubstr("Kapatma sinyali alındı, temizleniyor..."));
  EXPECT_THAT(run->err(), HasSubstr("fake gui saw the shutdown signal"));
}

TEST(Program, ModeQuestionSelectsTheRunner) {
  auto client = start(true, {"-name", "n"}, true);
  client->child.WriteStdin("client\n");
  client->child.CloseStdin();
  EXPECT_EQ(client->child.Wait(60s), 0);
  EXPECT_THAT(client->err(), HasSubstr("fake client id=n gw=127.0.0.1:7070"));

  auto host = start(true, {"-name", "n"}, true);
  host->child.WriteStdin(" 1 \n");
  host->child.CloseStdin();
  ASSERT_TRUE(WaitUntil([&] { return host->err().find("fake host session 1 id=n ") != std::string::npos; }, 60s));
  EXPECT_EQ(host->out(), std::string(kBanner) + "Mode seçin:\n  1. Host (Bu bilgisayarı kontrol edilebilir yap)\n"
                                                "  2. Client (Başka bir bilgisayara bağlan)\nSeçim (1/2): ");
  host->child.Signal(SIGKILL);
}

TEST(Program, ClientAndHostGetTheirOptions) {
  auto client = start(true, {"-mode", "client", "-gateway", "gw:1"});
  EXPECT_EQ(client->child.Wait(60s), 0);
  EXPECT_THAT(client->err(), HasSubstr("fake client id=" + HostName() + " gw=gw:1"));
  EXPECT_THAT(client->err(), HasSubstr("write after peer closed: -1 Broken pipe"));

  auto host = start(true, {"-mode=host", "-name", "402-517-093", "-fps", "20", "-quality", "60", "-scale", "0.5",
                           "-delta"});
  ASSERT_TRUE(WaitUntil([&] { return host->err().find("fake host session 1") != std::string::npos; }, 60s));
  EXPECT_THAT(host->err(), HasSubstr("id=402-517-093 gw=127.0.0.1:7070 fps=20 q=60 scale=0.5 delta=true"));
  host->child.Signal(SIGKILL);
}

TEST(Program, SignalDuringWaitEndsAtOnce) {
  auto run = start(true, {"-mode", "host"});
  std::ofstream(run->dir.path() + "/end1").put('x');
  ASSERT_TRUE(WaitUntil([&] { return run->err().find("Yeniden bağlanılıyor... 1s sonra") != std::string::npos; }, 60s));
  run->child.Signal(SIGTERM);
  EXPECT_EQ(run->child.Wait(60s), 0);
  EXPECT_THAT(run->err(), HasSubstr("Kapatma sinyali alındı, temizleniyor..."));
  EXPECT_THAT(run->err(), Not(HasSubstr("fake host session 2")));
}

TEST(Program, SignalDuringSessionLetsItFinish) {
  auto run = start(true, {"-mode", "host"});
  ASSERT_TRUE(WaitUntil([&] { return run->err().find("fake host session 1 id=") != std::string::npos; }, 60s));
  run->child.Signal(SIGINT);
  ASSERT_TRUE(WaitUntil([&] { return run->err().find("Kapatma sinyali alındı") != std::string::npos; }, 60s));
  run->child.Signal(SIGINT);  // absorbed
  run->child.Signal(SIGTERM);
  EXPECT_FALSE(run->child.Wait(200ms).has_value());  // the session goes on
  std::ofstream(run->dir.path() + "/end1").put('x');
  EXPECT_EQ(run->child.Wait(60s), 0);
  std::string err = run->err();
  EXPECT_THAT(err, HasSubstr("fake host session 1 ended"));
  EXPECT_THAT(err, Not(HasSubstr("Yeniden")));
  size_t first = err.find("Kapatma sinyali");
  EXPECT_EQ(err.find("Kapatma sinyali", first + 1), std::string::npos);  // logged once
}

}  // namespace
}  // namespace tolvex
