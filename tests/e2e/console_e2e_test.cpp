// SPDX-License-Identifier: Apache-2.0
// The console as a whole process on a pseudo-terminal, with a real two-display Xvfb and the
// development gateway on loopback: first start and its gateway question, the screens and
// commands, trust on first use, a viewer served (input, clipboard, files both ways, display
// switch), the new-password reconnect, end of input and SIGINT during a prompt.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "e2e/support/nodes.hpp"
#include "transfer/file_transfer.hpp"
#include "util/codec.hpp"
#include "support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include <X11/Xlib.h>

namespace tolvex::e2e {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::Xvfb;

// tolvex-remote started with no argument on a pseudo-terminal (echo off), from a folder of
// its own (config.json beside it) with HOME in the test's folder.
class ConsoleProcess {
 public:
  ConsoleProcess() {
    std::filesystem::create_directories(dir_.path() + "/bin");
    std::filesystem::create_directories(home() + "/Downloads");
    std::filesystem::copy_file(TOLVEX_REMOTE_EXE, dir_.path() + "/bin/tolvex-remote");
    std::filesystem::permissions(dir_.path() + "/bin/tolvex-remote", std::filesystem::perms::owner_all);
  }
  ~ConsoleProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  // Writes a configuration before the start (otherwise the start is a first start).
  void WriteConfig(const std::string& gateway, bool useTLS, const std::string& language = "") {
    SetConfigPathForTesting(configPath());
    Config c = DefaultConfig();
    c.Gateway = gateway;
    c.UseTLS = useTLS;
    c.Language = language;
    (void)c.Save();
    SetConfigPathForTesting("");
  }
  // args: after the program name (none: the console's plain start); env: added variables.
  void Start(const std::string& display, std::vector<std::string> args = {},
             const std::vector<std::string>& env = {}) {
    std::string logPath = log();
    std::string exe = dir_.path() + "/bin/tolvex-remote";
    std::string h = home();
    // The X11 tools only: this machine also has the Wayland clipboard tools, which come first
    // and cannot work without a compositor.
    std::string tools = dir_.path() + "/tools";
    std::filesystem::create_directories(tools);
    for (const char* t : {"xclip", "xsel", "xdotool", "xte"}) {
      std::error_code ec;
      std::filesystem::create_symlink(std::string("/usr/bin/") + t, tools + "/" + t, ec);
    }
    // Everything the child needs is made before the fork: it only calls async-signal-safe
    // functions afterwards.
    std::vector<std::string> envs = {"HOME=" + h, "DISPLAY=" + display, "PATH=" + tools};
    envs.insert(envs.end(), env.begin(), env.end());
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.rfind("HOME=", 0) != 0 && kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("PATH=", 0) != 0) {
        envs.emplace_back(kv);
      }
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      termios t;
      if (tcgetattr(0, &t) == 0) {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &t);
      }
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    reader_ = std::jthread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  void Type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }
  void Line(const std::string& line) { Type(line + "\n"); }
  // Waits until the terminal output holds needle at least n times (line ends arrive as \r\n).
  bool WaitOut(const std::string& needle, int n = 1, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return count(outLocked(), needle) >= n; });
  }
  std::string Out() {
    std::lock_guard<std::mutex> lk(mu_);
    return outLocked();
  }
  bool WaitLog(const std::string& needle, int n = 1, std::chrono::milliseconds timeout = 15s) {
    return WaitForInFile(log(), needle, n, timeout);
  }
  int CountLog(const std::string& needle) { return CountInFile(log(), needle); }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  Config ReadConfig() {
    SetConfigPathForTesting(configPath());
    auto c = DecodeConfig(ReadFile(configPath()));
    SetConfigPathForTesting("");
    return c.ok() ? *c : Config{};
  }
  std::string configPath() const { return dir_.path() + "/bin/config.json"; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string downloads() const { return home() + "/Downloads/TolvexRemote"; }
  std::string log() const { return dir_.path() + "/console.log"; }
  const std::string& dir() const { return dir_.path(); }

 private:
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
  std::string outLocked() {
    std::string s;
    for (size_t i = 0; i < out_.size(); ++i)
      if (!(out_[i] == '\r' && i + 1 < out_.size() && out_[i + 1] == '\n')) s += out_[i];
    return s;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::jthread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// How often needle occurs in text.
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The last status box on the terminal, from its top line to its bottom line; "" when none.
std::string lastBox(const std::string& out) {
  size_t top = out.rfind("╔");
  if (top == std::string::npos) return "";
  size_t bottom = out.find("╝\n", top);
  if (bottom == std::string::npos) return "";
  return out.substr(top, bottom + std::string("╝\n").size() - top);
}

// Every line of a box is equally wide (its right edge is straight).
bool boxIsClosed(const std::string& box) {
  size_t width = 0;
  std::istringstream lines(box);
  std::string line;
  while (std::getline(lines, line)) {
    size_t w = 0;
    for (char c : line) w += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (width == 0) width = w;
    if (w != width) return false;
  }
  return width > 0;
}

// The status screen: the host ID a viewer types, the link's state, the password in big digits.
void expectStatus(const std::string& out, const std::string& hostID, const std::string& link) {
  std::string box = lastBox(out);
  EXPECT_TRUE(boxIsClosed(box)) << box;
  EXPECT_NE(box.find("║         Tolvex Remote Desktop "), std::string::npos) << box;
  EXPECT_NE(box.find("║  Host ID:  " + hostID + " "), std::string::npos) << box;
  EXPECT_NE(box.find("║  Bağlantı: " + link + " "), std::string::npos) << box;
  EXPECT_NE(box.find("║  Parola:   "), std::string::npos) << box;
  EXPECT_NE(out.find(box + "\n    \x1b[1;32m"), std::string::npos);
}

TEST(ConsoleE2E, FirstStartGatewayQuestionWithoutADisplay) {
  struct Case {
    std::string answer, stored;
  } cases[] = {{"10.0.0.5", "10.0.0.5:7070"}, {"10.0.0.5:9000", "10.0.0.5:9000"}, {"", "127.0.0.1:7070"}};
  for (const auto& c : cases) {
    ConsoleProcess con;
    con.Start(":987");  // no X server there
    ASSERT_TRUE(con.WaitOut("Gateway adresi [127.0.0.1:7070]: "));
    std::string before = ReadFile(con.configPath());  // written by the first load
    con.Line(c.answer);
    ASSERT_TRUE(con.WaitOut("  📁 Gelen dosyalar: " + con.downloads() + "\n\n"));
    const std::string down = "bağlı değil (gateway " + c.stored + ")";
    expectStatus(con.Out(), con.ReadConfig().HostID, down);
    EXPECT_EQ(con.ReadConfig().Gateway, c.stored);
    if (c.answer.empty()) {
      EXPECT_EQ(ReadFile(con.configPath()), before);
    }
    // No display: one clear line, no dial; commands are still answered.
    ASSERT_TRUE(con.WaitLog("Ekran yakalama hatası: "));
    con.Line("S x");
    EXPECT_TRUE(con.WaitOut("Bilinmeyen komut: S x (h = yardım)\n"));
    con.Line("STATUS");
    EXPECT_TRUE(con.WaitOut("║         Tolvex Remote Desktop ", 2));
    EXPECT_TRUE(con.WaitOut("\x1b[1;32m", 10));  // five rows of big digits per screen
    expectStatus(con.Out(), con.ReadConfig().HostID, down);
    // SIGINT while a command waits at its prompt.
    con.Line("g");
    ASSERT_TRUE(con.WaitOut("Yeni gateway adresi [" + c.stored + "]: "));
    con.Signal(SIGINT);
    EXPECT_EQ(con.Wait(15s), 0);
    EXPECT_TRUE(con.WaitOut("\nKapatılıyor...\n"));
    EXPECT_EQ(con.CountLog("Bağlantı hatası"), 0);
    EXPECT_EQ(con.ReadConfig().Gateway, c.stored);
  }
}

// English operator texts, chosen by -lang, by TOLVEX_LANG or by config.json's "language".
TEST(ConsoleE2E, SpeaksEnglishWhenAsked) {
  enum How { kFlag, kEnv, kFile };
  for (How how : {kFlag, kEnv, kFile}) {
    SCOPED_TRACE(how);
    ConsoleProcess con;
    std::vector<std::string> args, env;
    if (how == kFlag) args = {"-lang", "en"};  // still the console: nothing but the language
    if (how == kEnv) env = {"TOLVEX_LANG=en"};
    if (how == kFile) con.WriteConfig("127.0.0.1:7070", true, "en");
    con.Start(":987", args, env);
    ASSERT_TRUE(con.WaitOut("Gateway address [127.0.0.1:7070]: ")) << con.Out();
    con.Line("10.0.0.5");
    ASSERT_TRUE(con.WaitOut("Commands:\n  s - Show the status\n")) << con.Out();
    EXPECT_TRUE(con.WaitLog("Connecting...")) << ReadFile(con.log());
    std::string box = lastBox(con.Out());
    EXPECT_TRUE(boxIsClosed(box)) << box;
    EXPECT_NE(box.find("║  Link:     not connected (gateway 10.0.0.5:7070) "), std::string::npos) << box;
    EXPECT_NE(box.find("║  Password: "), std::string::npos) << box;
    con.Line("x");
    EXPECT_TRUE(con.WaitOut("Unknown command: x (h = help)\n"));
    con.Line("q");
    EXPECT_EQ(con.Wait(15s), 0);
    EXPECT_EQ(con.Out().find("Parola"), std::string::npos);
    EXPECT_EQ(con.CountLog("Bağlan"), 0) << ReadFile(con.log());
  }
}

// The bytes of a file sent by the console, put back together from its chunks.
std::optional<std::string> ReceiveFile(Viewer& v) {
  auto start = v.Next("file_start", 15s);
  if (!start) return std::nullopt;
  std::string data;
  for (int64_t i = 0; i < start->ChunkTotal; ++i) {
    auto chunk = v.Next("file_chunk", 15s);
    if (!chunk) return std::nullopt;
    auto bytes = Base64Decode(chunk->ChunkData);
    if (!bytes.ok()) return std::nullopt;
    data += *bytes;
  }
  if (!v.Next("file_end", 15s)) return std::nullopt;
  return data;
}

TEST(ConsoleE2E, TrustOnFirstUseThenAViewerIsServed) {
  Xvfb x(1200, 600);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(x.SetMonitors({{800, 600, 0, 0}, {400, 300, 800, 0}}));
  TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  ConsoleProcess con;
  auto started = std::chrono::steady_clock::now();
  con.Start(x.display());
  ASSERT_TRUE(con.WaitOut("Gateway adresi [127.0.0.1:7070]: "));
  con.Line(gw.addr());
  // TLS by default, nothing pinned: the question. "E" refuses, and connect does not retry.
  ASSERT_TRUE(con.WaitOut("Kabul et (e/H): ")) << ReadFile(con.log());
  std::string fp = gw.Fingerprint();
  std::string pretty;
  for (size_t i = 0; i < fp.size(); ++i) pretty += (i > 0 && i % 2 == 0 ? ":" : "") + fp.substr(i, 1);
  // Two rows of 16 pairs, inside the box.
  EXPECT_NE(con.Out().find("║  " + pretty.substr(0, 47) + std::string(18, ' ') + "║\n║  " + pretty.substr(48) +
                           std::string(18, ' ') + "║\n"),
            std::string::npos)
      << con.Out();
  EXPECT_TRUE(boxIsClosed(lastBox(con.Out()))) << con.Out();
  con.Line("E");
  ASSERT_TRUE(con.WaitLog("TOFU: Bağlantı reddedildi")) << con.Out() << ReadFile(con.log());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(con.CountLog("Yeniden bağlanma denemesi"), 0);
  EXPECT_TRUE(con.ReadConfig().TLSFingerprint.empty());

  con.Line("r");
  ASSERT_TRUE(con.WaitOut("Kabul et (e/H): ", 2));
  con.Line("e");
  ASSERT_TRUE(con.WaitLog("Bağlandı (TLS): " + gw.addr())) << ReadFile(con.log());
  auto connectedAfter = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(con.ReadConfig().TLSFingerprint, fp);
  struct stat st {};
  ASSERT_EQ(::stat(con.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::cerr << "start to connected (with two answers typed): "
            << std::chrono::duration_cast<std::chrono::milliseconds>(connectedAfter).count() << " ms\n";

  // A viewer: accept, the monitor list (always), the info frame, then images.
  std::string hostID = con.ReadConfig().HostID;
  auto viewer = Viewer::Connect(gw.addr(), hostID);
  ASSERT_TRUE(viewer);
  auto list = viewer->Next("monitor_list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Monitors.size(), 2u);
  auto info = viewer->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Width, 800);
  EXPECT_EQ(info->Height, 600);
  auto img = viewer->NextFrame(FrameTypeScreen);
  ASSERT_TRUE(img);
  EXPECT_EQ(DecodeJpegSize(img->Data), std::make_pair(800, 600));
  EXPECT_TRUE(con.WaitLog("Stream başladı (1 izleyici)"));
  // The status screen names the gateway, TLS and the viewer beside the host ID.
  con.Line("s");
  ASSERT_TRUE(con.WaitOut(gw.addr() + " (TLS), 1 izleyici "));
  // The screen is written in pieces: wait until the password's digits follow the box.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::string out = con.Out(), box = lastBox(out);
        return !box.empty() && out.find(box + "\n    \x1b[1;32m") != std::string::npos;
      },
      10s));
  expectStatus(con.Out(), hostID, gw.addr() + " (TLS), 1 izleyici");

  // Display switch, then a pointer move lands on the second display's origin + (10, 20).
  auto changed = viewer->SelectMonitor(1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->MonitorIndex, 1);
  info = viewer->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Width, 400);
  EXPECT_TRUE(con.WaitLog("Monitör değiştirildi: 1 (400x300)"));
  ASSERT_TRUE(viewer->MovePointer(10, 20).ok());
  std::string out;
  EXPECT_TRUE(x.WaitPointerAt(810, 20, 10s, &out)) << out;

  // Clipboard both ways.
  Msg clip;
  clip.Type = "clipboard";
  clip.ClipboardText = "from the viewer";
  clip.ClipboardType = "text";
  ASSERT_TRUE(viewer->Send(clip).ok());
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        x.Run({"xclip", "-selection", "clipboard", "-o"}, &out);
        return out == "from the viewer";
      },
      10s))
      << out << ReadFile(con.log());
  ASSERT_EQ(x.Run({"sh", "-c", "printf 'from the host' | xclip -selection clipboard"}), 0);
  auto back = viewer->Next("clipboard", 10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ClipboardText, "from the host");
  EXPECT_EQ(back->ClipboardType, "text");

  // A file from the viewer, stored byte for byte.
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>((i * 7) & 0xff);
  std::string src = dir.path() + "/in.bin";
  std::ofstream(src, std::ios::binary) << payload;
  FileTransferManager sender(dir.path() + "/unused", [](const auto&, int) {});
  auto sent = sender.SendFile(
      [&](const Msg& m) -> Error {
        Msg copy = m;
        return viewer->Send(copy);
      },
      src, viewer->session());
  ASSERT_TRUE(sent.err.ok()) << sent.err;
  // The sending worker writes through the viewer's link: it must be done before the link goes.
  sender.WaitSenders();
  ASSERT_TRUE(con.WaitOut("[DOSYA] ✓ Tamamlandı: " + con.downloads() + "/in.bin\n")) << con.Out();
  EXPECT_EQ(ReadFile(con.downloads() + "/in.bin"), payload);

  // A file to the viewer with "f".
  std::string out2 = dir.path() + "/out.bin";
  std::ofstream(out2, std::ios::binary) << payload.substr(0, 150000);
  con.Line("f");
  ASSERT_TRUE(con.WaitOut("Dosya yolu (Viewer'a gönderilecek): "));
  con.Line(out2);
  auto got = ReceiveFile(*viewer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, payload.substr(0, 150000));
  // Each direction's end is said once: the sent file's by its progress line, the received
  // one's by the "done" line above, never as a second 100 %.
  ASSERT_TRUE(con.WaitOut("[DOSYA] ↑ out.bin: %100 (146.48 KB) - Tamamlandı!\n")) << con.Out();
  EXPECT_EQ(CountOf(con.Out(), "Tamamlandı!"), 1) << con.Out();
  EXPECT_EQ(con.Out().find("in.bin: %100"), std::string::npos) << con.Out();

  // The viewer leaves; "p" while connected reconnects with the new password.
  viewer.reset();  // the gateway tells the host "close"
  EXPECT_TRUE(con.WaitLog("İzleyici ayrıldı (0 kaldı)"));
  std::string oldPassword = con.ReadConfig().Password;
  con.Line("p");
  ASSERT_TRUE(con.WaitOut("Yeni parola için yeniden bağlanılıyor...\n"));
  ASSERT_TRUE(con.WaitLog("Bağlantı kesildi"));
  ASSERT_TRUE(con.WaitLog("Yeniden bağlandı!")) << ReadFile(con.log());
  EXPECT_NE(con.ReadConfig().Password, oldPassword);
  EXPECT_EQ(con.CountLog("TOFU: Yeni sunucu"), 2);  // pinned now: no third question
  // The gateway got the new password's hash in the new hello: the old password is refused.
  int probes = 0;
  auto tryPassword = [&](const std::string& password) -> std::string {
    auto gc = NewGatewayConn(gw.addr(), "client", "pw-probe-" + std::to_string(++probes));
    if (!gc.ok()) return "no link";
    Msg req;
    req.Type = "connect";
    req.Target = hostID;
    req.Password = password;
    if (!(*gc)->WriteMsg(req).ok()) return "no write";
    for (;;) {
      auto m = (*gc)->ReadMsg();
      if (!m.ok()) return "no reply";
      if (m->Type == "err") return m->Error;
      if (m->Type == "connect") return "connected";
    }
  };
  EXPECT_EQ(tryPassword(oldPassword), "wrong password");
  EXPECT_EQ(tryPassword(con.ReadConfig().Password), "connected");

  con.Line("q");
  EXPECT_EQ(con.Wait(15s), 0);
}

TEST(ConsoleE2E, EndOfInputAtStartStillServesViewers) {
  Xvfb x(320, 240);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  ConsoleProcess con;
  con.WriteConfig(gw.addr(), false);  // plain TCP, no question
  con.Start(x.display());
  con.Type("\x04");  // end of input on the terminal
  ASSERT_TRUE(con.WaitLog("Bağlandı: " + gw.addr())) << ReadFile(con.log());
  EXPECT_EQ(con.Out().find("Gateway adresi"), std::string::npos);
  auto viewer = Viewer::Connect(gw.addr(), con.ReadConfig().HostID);
  ASSERT_TRUE(viewer);
  auto img = viewer->NextFrame(FrameTypeScreen);
  ASSERT_TRUE(img);
  EXPECT_EQ(DecodeJpegSize(img->Data), std::make_pair(320, 240));
  con.Signal(SIGTERM);
  EXPECT_EQ(con.Wait(15s), 0);
  EXPECT_TRUE(con.WaitOut("\nKapatılıyor...\n"));
}

// Ctrl and button 1 a viewer holds when it leaves are let go, as the X server's own state
// shows; the password change that follows reconnects without reporting our own closed link.
TEST(ConsoleE2E, HeldInputIsReleasedWhenTheViewerLeaves) {
  Xvfb x(320, 240);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  ConsoleProcess con;
  con.WriteConfig(gw.addr(), false);
  con.Start(x.display());
  ASSERT_TRUE(con.WaitLog("Bağlandı: " + gw.addr())) << ReadFile(con.log());
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto held = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    char keys[32];
    XQueryKeymap(dpy, keys);
    bool anyKey = false;
    for (char k : keys) anyKey = anyKey || k != 0;
    return std::pair<unsigned, bool>{mask & (ControlMask | Button1Mask), anyKey};
  };

  auto viewer = Viewer::Connect(gw.addr(), con.ReadConfig().HostID);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->NextFrame(FrameTypeScreen));
  DataFrame ctrl;
  ctrl.Type = FrameTypeKeyboard;
  ctrl.KeyCode = 17;
  ctrl.KeyAction = 1;
  ASSERT_TRUE(viewer->SendData(ctrl).ok());
  DataFrame down;
  down.Type = FrameTypeMouse;
  down.MouseAction = 1;
  down.MouseX = 40;
  down.MouseY = 40;
  down.MouseBtn = 1;
  ASSERT_TRUE(viewer->SendData(down).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return held().first == (ControlMask | Button1Mask); }, 10s))
      << ReadFile(con.log());
  viewer.reset();  // the gateway tells the console "close"
  ASSERT_TRUE(con.WaitLog("İzleyici ayrıldı (0 kaldı)"));
  EXPECT_TRUE(testing::WaitUntil([&] { return held() == std::pair<unsigned, bool>{0, false}; }, 10s))
      << "mask " << held().first;
  XCloseDisplay(dpy);

  con.Line("p");
  ASSERT_TRUE(con.WaitLog("Yeniden bağlandı!")) << ReadFile(con.log());
  EXPECT_EQ(con.CountLog("use of closed network connection"), 0) << ReadFile(con.log());
  con.Line("q");
  EXPECT_EQ(con.Wait(15s), 0);
  EXPECT_EQ(con.CountLog("use of closed network connection"), 0) << ReadFile(con.log());
}

}  // namespace
}  // namespace tolvex::e2e
