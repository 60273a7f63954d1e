// SPDX-License-Identifier: Apache-2.0
// The monitor against a real X server with the real xclip and xsel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/child.hpp"
#include "clipboard/clipboard_linux.hpp"
#include "support/xvfb.hpp"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The real runner, showing only the tools a test allows (this machine also has the Wayland
// tools, which cannot work without a compositor) and counting readings.
class OnlyTheseTools : public ProcessRunner {
 public:
  explicit OnlyTheseTools(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}
  Result<ProgramOutput> Run(const std::string& path, const std::vector<std::string>& args,
                            const std::string& stdinText, std::chrono::milliseconds timeout) override {
    auto out = RealProcessRunner().Run(path, args, stdinText, timeout);
    if (stdinText.empty()) ++reads_;
    return out;
  }
  std::optional<std::string> LookPath(const std::string& name) override {
    if (!allowed_.count(name)) return std::nullopt;
    return RealProcessRunner().LookPath(name);
  }
  int reads() const { return reads_.load(); }

 private:
  std::set<std::string> allowed_;
  std::atomic<int> reads_{0};
};

class ClipboardOnX : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb(640, 480);
    if (xvfb_->ok()) xvfb_->Export();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb not available";
    tool_ = GetParam();
    other_ = tool_ == "xclip" ? "xsel" : "xclip";
    if (!LookPath(tool_) || !LookPath(other_)) GTEST_SKIP() << "xclip/xsel not installed";
    runner_ = std::make_unique<OnlyTheseTools>(std::set<std::string>{tool_});
    CopyByOtherClient("before start");
    monitor_ = NewClipboardMonitor(
        [this](const std::string& text) {
          std::lock_guard<std::mutex> lk(mu_);
          reported_.push_back(text);
        },
        *runner_, clock_);
    ASSERT_EQ(monitor_->clipTool(), tool_);
    monitor_->Start();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void TearDown() override {
    if (monitor_) monitor_->Stop();
  }

  // Another X client takes the clipboard, as a desktop application would on copy.
  void CopyByOtherClient(const std::string& text) {
    testing::Child::Options opts;
    opts.stdinPipe = true;
    opts.stdoutPath = "/dev/null";
    opts.stderrPath = "/dev/null";
    std::vector<std::string> argv = other_ == "xclip" ? std::vector<std::string>{"xclip", "-selection", "clipboard"}
                                                      : std::vector<std::string>{"xsel", "--clipboard", "--input"};
    testing::Child c(argv, opts);
    ASSERT_TRUE(c.started());
    c.WriteStdin(text);
    c.CloseStdin();
    ASSERT_EQ(c.Wait(std::chrono::seconds(10)), std::optional<int>(0));
    ASSERT_EQ(ReadByOtherClientWhenItIs(text), text);
  }
  std::string ReadByOtherClient() {
    std::string out;
    std::vector<std::string> argv = other_ == "xclip"
                                        ? std::vector<std::string>{"xclip", "-selection", "clipboard", "-o"}
                                        : std::vector<std::string>{"xsel", "--clipboard", "--output"};
    xvfb_->Run(argv, &out);
    return out;
  }
  // xsel hands the selection to a background copy of itself, which may take it a moment after
  // the tool has returned: wait until another client sees the text.
  std::string ReadByOtherClientWhenItIs(const std::string& want) {
    std::string got;
    testing::WaitUntil([&] { return (got = ReadByOtherClient()) == want; }, std::chrono::seconds(10));
    return got;
  }
  void Tick() {
    int before = runner_->reads();
    clock_.Advance(ClipboardPollInterval);
    ASSERT_TRUE(testing::WaitUntil([&] { return runner_->reads() > before && clock_.Sleepers() == 1; },
                                   std::chrono::seconds(20)));
  }
  std::vector<std::string> Reported() {
    std::lock_guard<std::mutex> lk(mu_);
    return reported_;
  }

  static testing::Xvfb* xvfb_;
  std::string tool_, other_;
  std::unique_ptr<OnlyTheseTools> runner_;
  FakeClock clock_;
  std::unique_ptr<ClipboardMonitor> monitor_;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

testing::Xvfb* ClipboardOnX::xvfb_ = nullptr;

TEST_P(ClipboardOnX, SetTextLandsInClipboardAndIsNotReportedBack) {
  ASSERT_TRUE(monitor_->SetClipboardText("görüntüleyiciden  metin").ok());
  EXPECT_EQ(ReadByOtherClientWhenItIs("görüntüleyiciden  metin"), "görüntüleyiciden  metin");
  Tick();
  Tick();
  EXPECT_THAT(Reported(), IsEmpty());

  // The free-standing writer reaches the same clipboard.
  ASSERT_TRUE(SetClipboardText("second", *runner_).ok());
  EXPECT_EQ(ReadByOtherClientWhenItIs("second"), "second");
}

TEST_P(ClipboardOnX, CopyByAnotherClientIsReportedOnce) {
  Tick();
  EXPECT_THAT(Reported(), IsEmpty());  // copied before the start
  CopyByOtherClient("  kopyalanan metin\n");
  Tick();
  Tick();
  CopyByOtherClient("   \n\t");  // white space only is never reported
  Tick();
  Tick();
  EXPECT_THAT(Reported(), ElementsAre("kopyalanan metin"));
}

INSTANTIATE_TEST_SUITE_P(Tools, ClipboardOnX, ::testing::Values("xclip", "xsel"));

// An X11 session on a machine that also has wl-clipboard: the monitor must use the X tools.
// It used to read through wl-paste whenever that was installed, which cannot reach an X
// clipboard, so clipboard sync was dead on such machines.
TEST(ClipboardOnX11Session, UsesTheXToolsWithWlClipboardInstalled) {
  if (!LookPath("wl-paste") || !LookPath("wl-copy") || !LookPath("xclip") || !LookPath("xsel"))
    GTEST_SKIP() << "needs wl-clipboard, xclip and xsel installed";
  testing::Xvfb xvfb(640, 480);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  xvfb.Export();
  unsetenv("WAYLAND_DISPLAY");
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> reported;
  auto monitor = NewClipboardMonitor(
      [&](const std::string& text) {
        std::lock_guard<std::mutex> lk(mu);
        reported.push_back(text);
      },
      RealProcessRunner(), clock);
  EXPECT_EQ(monitor->clipTool(), "xclip");
  monitor->Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));

  ASSERT_TRUE(monitor->SetClipboardText("görüntüleyiciden").ok());
  std::string out;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return xvfb.Run({"xsel", "--clipboard", "--output"}, &out) == 0 && out == "görüntüleyiciden"; },
      std::chrono::seconds(10)));

  testing::Child::Options opts;
  opts.stdinPipe = true;
  opts.stdoutPath = "/dev/null";
  opts.stderrPath = "/dev/null";
  testing::Child c({"xsel", "--clipboard", "--input"}, opts);
  c.WriteStdin("X uygulamasından");
  c.CloseStdin();
  ASSERT_EQ(c.Wait(std::chrono::seconds(10)), std::optional<int>(0));
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        clock.Advance(ClipboardPollInterval);
        std::lock_guard<std::mutex> lk(mu);
        return !reported.empty();
      },
      std::chrono::seconds(20)));
  monitor->Stop();
  EXPECT_THAT(reported, ElementsAre("X uygulamasından"));
}

}  // namespace
}  // namespace tolvex
