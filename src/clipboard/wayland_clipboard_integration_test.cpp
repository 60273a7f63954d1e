// SPDX-License-Identifier: Apache-2.0
// The in-process Wayland clipboard against a real headless sway, with Debian's wl-paste and
// wl-copy as the other Wayland clients (run as sway's user when the test is root); weston
// stands for a compositor without data-control. Skipped, with the reason, where the
// compositor cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/unprivileged.hpp"
#include "clipboard/clipboard_linux.hpp"
#include "clipboard/wayland_clipboard.hpp"
#include "support/sway.hpp"
#include "support/weston.hpp"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Child;
using testing::ReadFile;
using testing::Sway;
using testing::TempDir;
using testing::WaitUntil;

// A client program as the compositor's own user (uid 65534 when the test runs as root).
std::vector<std::string> asClient(std::vector<std::string> argv) { return testing::AsUnprivileged(std::move(argv)); }

// Passes everything through to the real backend and counts readings, so a test knows when
// a poll has happened.
class Counting : public ClipboardBackend {
 public:
  explicit Counting(std::unique_ptr<ClipboardBackend> b) : b_(std::move(b)) {}
  std::string Name() const override { return b_->Name(); }
  bool Wayland() const override { return b_->Wayland(); }
  std::string Read() override {
    std::string s = b_->Read();
    ++reads_;
    return s;
  }
  Error Write(const std::string& text) override { return b_->Write(text); }
  int reads() const { return reads_.load(); }

 private:
  std::unique_ptr<ClipboardBackend> b_;
  std::atomic<int> reads_{0};
};

class ClipboardOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.ok()) GTEST_SKIP() << "no headless sway: " << sway_.reason();
    if (!LookPath("wl-paste") || !LookPath("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
  }

  std::unique_ptr<WaylandClipboard> open() {
    auto wl = WaylandClipboard::Open(sway_.socket());
    EXPECT_TRUE(wl.ok()) << wl.error().text();
    return wl.ok() ? std::move(*wl) : nullptr;
  }

  void startMonitor() {
    auto wl = open();
    ASSERT_TRUE(wl);
    auto counting = std::make_unique<Counting>(std::move(wl));
    counting_ = counting.get();
    monitor_ = NewClipboardMonitor(
        [this](const std::string& text) {
          std::lock_guard<std::mutex> lk(mu_);
          reported_.push_back(text);
        },
        std::move(counting), clock_);
    ASSERT_EQ(monitor_->clipTool(), "wlr-data-control");
    monitor_->Start();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void TearDown() override {
    if (monitor_) monitor_->Stop();
  }

  // What another Wayland client pastes ("" when it fails).
  std::string paste(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::string out = dir_.path() + "/paste.out";
    Child::Options co;
    co.env = sway_.ClientEnv();
    co.stdoutPath = out;
    co.stderrPath = "/dev/null";
    Child c(asClient({"wl-paste", "--no-newline"}), co);
    auto st = c.Wait(limit);
    return st == std::optional<int>(0) ? ReadFile(out) : "";
  }
  // Another Wayland client copies; wl-copy leaves a copy of itself serving the selection.
  void copy(const std::string& text, const std::string& type = "") {
    Child::Options co;
    co.env = sway_.ClientEnv();
    co.stdinPipe = true;
    co.stdoutPath = "/dev/null";
    co.stderrPath = "/dev/null";
    std::vector<std::string> argv = {"wl-copy"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", type});
    Child c(asClient(argv), co);
    ASSERT_TRUE(c.started());
    c.WriteStdin(text);
    c.CloseStdin();
    ASSERT_EQ(c.Wait(std::chrono::seconds(10)), std::optional<int>(0));
  }
  // One poll of the monitor.
  void tick() {
    int before = counting_->reads();
    clock_.Advance(ClipboardPollInterval);
    ASSERT_TRUE(
        WaitUntil([&] { return counting_->reads() > before && clock_.Sleepers() == 1; }, std::chrono::seconds(20)));
  }
  // Polls until the monitor has reported n texts (the selection reaches us a moment after
  // wl-copy returns).
  void tickUntilReported(size_t n) {
    for (int i = 0; i < 100 && reported().size() < n; ++i) {
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> reported() {
    std::lock_guard<std::mutex> lk(mu_);
    return reported_;
  }

  Sway sway_;
  TempDir dir_;
  FakeClock clock_;
  Counting* counting_ = nullptr;
  std::unique_ptr<ClipboardMonitor> monitor_;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

TEST_F(ClipboardOnSway, ViewerTextReachesWaylandClientsAndIsNotEchoed) {
  startMonitor();
  const std::string text = "görüntüleyiciden metin\nikinci satır ✓";
  ASSERT_TRUE(monitor_->SetClipboardText(text).ok());
  EXPECT_EQ(paste(), text);
  // More than a pipe holds at once: written as the client reads.
  std::string big;
  while (big.size() < 600 * 1024) big += "satır " + std::to_string(big.size()) + " çğüşıö\n";
  ASSERT_TRUE(monitor_->SetClipboardText(big).ok());
  EXPECT_EQ(paste(), big);
  tick();
  tick();
  EXPECT_THAT(reported(), IsEmpty());
}

TEST_F(ClipboardOnSway, CopyByAWaylandClientIsReportedOnce) {
  copy("before the start");
  startMonitor();
  tick();
  EXPECT_THAT(reported(), IsEmpty());
  copy("  kopyalanan metin\n");
  tickUntilReported(1);
  tick();
  tick();
  EXPECT_THAT(reported(), ElementsAre("kopyalanan metin"));

  // The viewer's text, then the same text copied again by a client: never sent back.
  ASSERT_TRUE(monitor_->SetClipboardText("viewer").ok());
  tick();
  copy("viewer");
  ASSERT_EQ(paste(), "viewer");
  tick();
  tick();
  copy("son");
  tickUntilReported(2);
  EXPECT_THAT(reported(), ElementsAre("kopyalanan metin", "son"));
}

TEST_F(ClipboardOnSway, ReadsOnlyTextTypesAndKeepsNoStaleText) {
  auto wl = open();
  ASSERT_TRUE(wl);
  copy("düz metin", "text/plain;charset=utf-8");
  EXPECT_TRUE(WaitUntil([&] { return wl->Read() == "düz metin"; }, std::chrono::seconds(10)));
  copy("caf\xe9", "text/plain");  // what the owner hands over is read as it is
  EXPECT_TRUE(WaitUntil([&] { return wl->Read() == "caf\xe9"; }, std::chrono::seconds(10)));
  // A picture only: no text, and not the text before it either.
  copy("\x89PNG\r\n\x1a\n", "image/png");
  EXPECT_TRUE(WaitUntil([&] { return wl->Read().empty(); }, std::chrono::seconds(10)));
  // The monitor takes UTF-8 text only.
  copy("caf\xe9", "text/plain");
  EXPECT_TRUE(WaitUntil([&] { return wl->Read() == "caf\xe9"; }, std::chrono::seconds(10)));
  auto mon = NewClipboardMonitor(nullptr, std::move(wl), clock_);
  EXPECT_EQ(mon->getClipboardText(), "");
}

TEST_F(ClipboardOnSway, AClientThatNeverReadsHoldsNothing) {
  auto wl = open();
  ASSERT_TRUE(wl);
  std::string big(512 * 1024, 'x');
  ASSERT_TRUE(wl->Write(big).ok());
  // wl-paste writing into a FIFO nobody reads (we hold it open): it stops reading ours once
  // the FIFO is full.
  std::string fifo = dir_.path() + "/full";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  Child::Options co;
  co.env = sway_.ClientEnv();
  co.stdoutPath = fifo;
  co.stderrPath = "/dev/null";
  Child stuck(asClient({"wl-paste"}), co);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Others are still served in full, and the backend still answers.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(paste().size(), big.size());
  EXPECT_EQ(wl->Read(), big);
  ASSERT_TRUE(wl->Write("next").ok());
  EXPECT_EQ(paste(), "next");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  stuck.Stop(std::chrono::milliseconds(500));
  ::close(hold);  // whatever wl-paste left behind now writes to a FIFO without reader, and ends
}

TEST(WaylandClipboard, ALostCompositorGivesErrorsNotACrash) {
  auto sway = std::make_unique<Sway>();
  if (!sway->ok()) GTEST_SKIP() << "no headless sway: " << sway->reason();
  auto wl = WaylandClipboard::Open(sway->socket());
  ASSERT_TRUE(wl.ok()) << wl.error().text();
  ASSERT_TRUE((*wl)->Write("kept").ok());
  sway.reset();  // the compositor goes away under a connected backend
  EXPECT_TRUE(WaitUntil([&] { return (*wl)->Read().empty(); }, std::chrono::seconds(10)));
  EXPECT_FALSE((*wl)->Write("x").ok());

  EXPECT_FALSE(WaylandClipboard::Open("/nonexistent/wayland-9").ok());
}

TEST_F(ClipboardOnSway, ChoiceIsDataControlElseWlClipboard) {
  ClipboardChoice c = ChooseClipboardBackend(sway_.socket(), RealProcessRunner());
  EXPECT_EQ(c.backend->Name(), "wlr-data-control");
  EXPECT_EQ(c.logLine, "Pano: Wayland (wlr-data-control, " + sway_.socket() + ")");
  // The viewer's text outlives the monitor of one gateway link.
  ASSERT_TRUE(c.backend->Write("bağlantıdan sonra da").ok());
  c = ChooseClipboardBackend(sway_.socket(), RealProcessRunner());
  EXPECT_EQ(paste(), "bağlantıdan sonra da");
  c.backend.reset();
  EXPECT_EQ(paste(), "bağlantıdan sonra da");

  testing::Weston weston;
  if (!weston.ok()) GTEST_SKIP() << "no headless weston: " << weston.reason();
  if (!LookPath("wl-paste") || !LookPath("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
  c = ChooseClipboardBackend(weston.socket(), RealProcessRunner());
  EXPECT_EQ(c.backend->Name(), "wl-paste");
  EXPECT_EQ(c.logLine, "Pano: Wayland bileşik yöneticisi (" + weston.socket() +
                            ") pano erişimi (wlr-data-control) sunmuyor. Pano: wl-paste/wl-copy");
}

}  // namespace
}  // namespace tolvex
