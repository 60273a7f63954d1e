// SPDX-License-Identifier: Apache-2.0
#include "clipboard/clipboard_linux.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "support/child.hpp"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A ProcessRunner that plays the clipboard tools: it records every command line, keeps one
// clipboard text, and knows only the tools a test installs.
class FakeClipboardRunner : public ProcessRunner {
 public:
  // One recorded invocation: the path as LookPath gave it, the arguments and the standard input.
  // Tests rebuild the command line as path followed by arguments to compare it with what a case
  // expects.
  struct Call {
    std::string path;
    std::vector<std::string> args;
    std::string stdinText;
  };

  explicit FakeClipboardRunner(std::set<std::string> installed) : installed_(std::move(installed)) {}

  // Every call is recorded under the lock before anything else, so even a program that fails to
  // start shows up in Calls(). The timeout is ignored because the fake never blocks.
  Result<ProgramOutput> Run(const std::string& path, const std::vector<std::string>& args,
                            const std::string& stdinText, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back({path, args, stdinText});
    // Stands for a program that cannot be started: an error comes back with no exit status or
    // output.
    if (failStart_) return Error::New("fork/exec " + path + ": no such file or directory");
    ProgramOutput out;
    out.exitStatus = exitStatus_;
    // A call is a reading when the path is wl-paste or the last argument is -o or --output. For
    // example, "xclip -selection clipboard -o" reads, while "xclip -selection clipboard" and a
    // bare wl-copy fall through to writing.
    bool reading = path == "/usr/bin/wl-paste" || (!args.empty() && (args.back() == "-o" || args.back() == "--output"));
    if (reading) {
      ++reads_;
      out.stdoutText = clip_;
    } else if (exitStatus_ == 0) {
      clip_ = stdinText;
    }
    return out;
  }

  // Installed tools resolve to /usr/bin/<name>, which is why every expected command line starts
  // with that prefix.
  std::optional<std::string> LookPath(const std::string& name) override {
    if (installed_.count(name)) return "/usr/bin/" + name;
    return std::nullopt;
  }

  void SetClip(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    clip_ = s;
  }
  std::string Clip() {
    std::lock_guard<std::mutex> lk(mu_);
    return clip_;
  }
  void SetExitStatus(int st) {
    std::lock_guard<std::mutex> lk(mu_);
    exitStatus_ = st;
  }
  void SetFailStart(bool f) {
    std::lock_guard<std::mutex> lk(mu_);
    failStart_ = f;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  int Reads() {
    std::lock_guard<std::mutex> lk(mu_);
    return reads_;
  }

 private:
  std::set<std::string> installed_;
  std::mutex mu_;
  std::string clip_;
  int exitStatus_ = 0;
  bool failStart_ = false;
  int reads_ = 0;
  std::vector<Call> calls_;
};

// Every tool is installed, so in the cases that use this set the session alone decides which tool
// is chosen.
const std::set<std::string> kAllTools = {"wl-paste", "wl-copy", "xclip", "xsel"};

// A monitor on the command-line tools of a session, as ChooseClipboardBackend makes it.
std::unique_ptr<ClipboardMonitor> toolMonitor(ProcessRunner& runner, ClipboardSession session,
                                              ClipboardMonitor::ChangeFunc onChange = nullptr,
                                              Clock& clock = RealClock()) {
  return NewClipboardMonitor(std::move(onChange), std::make_unique<ToolClipboard>(runner, session), clock);
}

// Each case reads once and expects the trimmed text, with "  hello world\n\n" becoming "hello
// world". It also expects exactly one call with empty input. When both X tools are installed,
// xclip is chosen before xsel.
TEST(ClipboardMonitor, ChoosesReadingToolAndCommandLineBySession) {
  struct Case {
    ClipboardSession session;
    std::set<std::string> installed;
    std::string tool;
    bool wayland;
    std::vector<std::string> argv;  // program path then arguments
  };
  const Case cases[] = {
      {ClipboardSession::Wayland, kAllTools, "wl-paste", true, {"/usr/bin/wl-paste", "--no-newline"}},
      // Wayland without wl-clipboard: the X tools reach XWayland's clipboard.
      {ClipboardSession::Wayland, {"xsel"}, "xsel", false, {"/usr/bin/xsel", "--clipboard", "--output"}},
      // An X11 session never reads through wl-paste, installed or not.
      {ClipboardSession::X11, kAllTools, "xclip", false, {"/usr/bin/xclip", "-selection", "clipboard", "-o"}},
      {ClipboardSession::X11, {"wl-paste", "wl-copy", "xsel"}, "xsel", false,
       {"/usr/bin/xsel", "--clipboard", "--output"}},
  };
  for (const auto& c : cases) {
    FakeClipboardRunner runner(c.installed);
    runner.SetClip("  hello world\n\n");
    auto m = toolMonitor(runner, c.session);
    EXPECT_EQ(m->clipTool(), c.tool);
    EXPECT_EQ(m->isWayland(), c.wayland);
    EXPECT_EQ(m->getClipboardText(), "hello world") << c.tool;
    auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> argv = {calls[0].path};
    argv.insert(argv.end(), calls[0].args.begin(), calls[0].args.end());
    EXPECT_EQ(argv, c.argv);
    EXPECT_EQ(calls[0].stdinText, "");
  }
  // Only the X tools of a session without any: nothing reads.
  FakeClipboardRunner wlOnly({"wl-paste", "wl-copy"});
  // With only wl-clipboard installed, an X11 session gets an empty tool name.
  EXPECT_EQ(toolMonitor(wlOnly, ClipboardSession::X11)->clipTool(), "");
}

// The first argument is the Wayland display. When it is empty the session is X11; a socket that
// cannot be reached falls back to the X tools and logs the reason; with no tools the backend name
// is empty.
TEST(ClipboardMonitor, ChoiceBySessionAndItsLogLine) {
  FakeClipboardRunner all(kAllTools);
  // No WAYLAND_DISPLAY: an X11 session, even with wl-clipboard installed.
  ClipboardChoice x11 = ChooseClipboardBackend("", all);
  EXPECT_EQ(x11.backend->Name(), "xclip");
  EXPECT_EQ(x11.logLine, "Pano: X11 (xclip)");
  // A compositor that cannot be reached: the X tools, with the reason.
  ClipboardChoice lost = ChooseClipboardBackend("/nonexistent/wayland-9", all);
  EXPECT_EQ(lost.backend->Name(), "xclip");
  EXPECT_THAT(lost.logLine, ::testing::StartsWith("Pano: Wayland bileşik yöneticisine (/nonexistent/wayland-9) "
                                                   "bağlanılamadı: "));
  EXPECT_THAT(lost.logLine, ::testing::EndsWith(". Pano: X11 (xclip)"));
  FakeClipboardRunner none({});
  ClipboardChoice nothing = ChooseClipboardBackend("", none);
  EXPECT_EQ(nothing.backend->Name(), "");
  EXPECT_EQ(nothing.logLine, "Pano: araç yok (xclip ya da xsel kurun), pano eşitlemesi kapalı");
}

// Both a nonzero exit status and a failed start read as empty text, not as an error.
TEST(ClipboardMonitor, FailedReadingIsEmpty) {
  FakeClipboardRunner runner({"xclip"});
  runner.SetClip("abc");
  auto m = toolMonitor(runner, ClipboardSession::X11);
  runner.SetExitStatus(1);
  EXPECT_EQ(m->getClipboardText(), "");
  runner.SetExitStatus(0);
  runner.SetFailStart(true);
  EXPECT_EQ(m->getClipboardText(), "");
}

// With no tool, Start runs no worker (the fake clock has no sleeper). Reading then runs nothing
// and the callback never fires.
TEST(ClipboardMonitor, WithoutToolStaysSilent) {
  FakeClipboardRunner runner({});
  FakeClock clock;
  auto m = toolMonitor(
      runner, ClipboardSession::X11, [](const std::string&) { ADD_FAILURE() << "reported"; }, clock);
  EXPECT_EQ(m->clipTool(), "");
  m->Start();
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(m->getClipboardText(), "");
  EXPECT_TRUE(runner.Calls().empty());
  m->Stop();
}

// Drives the polling worker on a fake clock, one 500 ms tick at a time.
class ClipboardPolling : public ::testing::Test {
 protected:
  // Waiting for the worker's first sleep means the first Advance in Tick reaches a worker that is
  // already asleep.
  void StartMonitor() {
    monitor_ = toolMonitor(runner_, ClipboardSession::X11, [this](const std::string& text) {
      std::lock_guard<std::mutex> lk(mu_);
      reported_.push_back(text);
    }, clock_);
    monitor_->Start();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  // One poll: the worker wakes, reads once, and sleeps again.
  void Tick() {
    // The wait needs both a new read and the worker asleep again. Otherwise the next SetClip could
    // race with a poll still in progress.
    int before = runner_.Reads();
    clock_.Advance(ClipboardPollInterval);
    ASSERT_TRUE(testing::WaitUntil([&] { return runner_.Reads() > before && clock_.Sleepers() == 1; },
                                   std::chrono::seconds(10)));
  }
  std::vector<std::string> Reported() {
    std::lock_guard<std::mutex> lk(mu_);
    return reported_;
  }

  FakeClipboardRunner runner_{{"xclip"}};
  FakeClock clock_;
  std::unique_ptr<ClipboardMonitor> monitor_;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

// The text present at start is the baseline and is never reported. "abc" is read twice but
// reported once. Empty and white-space-only readings are not counted as changes. "abc\n" trims to
// "abc", equal to the last text, so only "def" follows.
TEST_F(ClipboardPolling, ReportsEachNewTextOnceAndNotTheFirstReading) {
  runner_.SetClip("copied before start");
  StartMonitor();
  Tick();
  EXPECT_THAT(Reported(), IsEmpty());

  runner_.SetClip("abc");
  Tick();
  Tick();
  runner_.SetClip("");  // cleared clipboard: nothing changes
  Tick();
  runner_.SetClip("abc\n");
  Tick();
  runner_.SetClip(" \n\t \n");  // white space only reads as empty
  Tick();
  runner_.SetClip("def");
  Tick();
  EXPECT_THAT(Reported(), ElementsAre("abc", "def"));
  EXPECT_EQ(monitor_->lastText(), "def");
}

TEST_F(ClipboardPolling, TextSetThroughMonitorIsNotReportedBack) {
  StartMonitor();
  // Text written through the monitor becomes its last text, so the next readings of the same text
  // are not reported.
  ASSERT_TRUE(monitor_->SetClipboardText("from viewer").ok());
  EXPECT_EQ(runner_.Clip(), "from viewer");
  Tick();
  Tick();
  EXPECT_THAT(Reported(), IsEmpty());

  // A failing writer still records the text, so it is not reported later either.
  runner_.SetExitStatus(1);
  EXPECT_FALSE(monitor_->SetClipboardText("second").ok());
  runner_.SetExitStatus(0);
  runner_.SetClip("second");
  Tick();
  EXPECT_THAT(Reported(), IsEmpty());
}

TEST_F(ClipboardPolling, ViewerTextWithSurroundingSpaceIsNotEchoed) {
  StartMonitor();
  // The clipboard gives the text back; the reading is trimmed, the viewer's text was not.
  ASSERT_TRUE(monitor_->SetClipboardText("satır\n").ok());
  EXPECT_EQ(runner_.Clip(), "satır\n");
  // Both the trailing newline and the surrounding spaces differ from what the trimmed reading
  // returns, yet neither text is reported.
  Tick();
  ASSERT_TRUE(monitor_->SetClipboardText("  two  ").ok());
  Tick();
  EXPECT_THAT(Reported(), IsEmpty());
}

// The Latin-1 bytes and a text one byte over ClipboardMaxText are both dropped. A text exactly at
// the cap and UTF-8 "café" are reported, in that order.
TEST_F(ClipboardPolling, OnlyUtf8TextWithinTheCapIsReportedOrWritten) {
  StartMonitor();
  runner_.SetClip("caf\xe9");  // Latin-1, not UTF-8
  Tick();
  runner_.SetClip(std::string(ClipboardMaxText + 1, 'a'));
  Tick();
  runner_.SetClip(std::string(ClipboardMaxText, 'b'));  // at the cap: still text
  Tick();
  runner_.SetClip("café");
  Tick();
  EXPECT_THAT(Reported(), ElementsAre(std::string(ClipboardMaxText, 'b'), "café"));

  size_t calls = runner_.Calls().size();
  EXPECT_FALSE(monitor_->SetClipboardText(std::string(ClipboardMaxText + 1, 'c')).ok());
  // A write over the cap fails without running any tool, so the call count stays the same.
  EXPECT_EQ(runner_.Calls().size(), calls);  // refused before any tool runs
}

TEST_F(ClipboardPolling, StopEndsWorkerAndTwiceIsHarmless) {
  StartMonitor();
  // A second Start adds no worker, and a second Stop does nothing. After Stop, even five seconds
  // on the fake clock cause no read and no report.
  monitor_->Start();  // second start: still one worker
  EXPECT_EQ(clock_.Sleepers(), 1u);
  monitor_->Stop();
  EXPECT_EQ(clock_.Sleepers(), 0u);
  monitor_->Stop();
  int reads = runner_.Reads();
  runner_.SetClip("late");
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(runner_.Reads(), reads);
  EXPECT_THAT(Reported(), IsEmpty());
}

// The callback stops its own monitor. The test finishes only if Stop returns when called from the
// worker, and the later "newer" must never be reported.
TEST(ClipboardMonitor, StopFromCallbackEndsWorker) {
  FakeClipboardRunner runner({"xsel"});
  FakeClock clock;
  std::atomic<int> calls{0};
  std::unique_ptr<ClipboardMonitor> m;
  m = toolMonitor(
      runner, ClipboardSession::X11,
      [&](const std::string&) {
        ++calls;
        m->Stop();
      },
      clock);
  m->Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  runner.SetClip("new");
  clock.Advance(ClipboardPollInterval);
  ASSERT_TRUE(testing::WaitUntil([&] { return calls == 1; }, std::chrono::seconds(10)));
  runner.SetClip("newer");
  clock.Advance(ClipboardPollInterval);
  m->Stop();
  EXPECT_EQ(calls, 1);
}

// The writing tool is chosen apart from the reading tool. Wayland tries wl-copy, then xclip, then
// xsel; X11 never uses wl-copy. The text goes to standard input unchanged.
TEST(SetClipboardText, WritesThroughFirstWritingToolOfTheSession) {
  struct Case {
    ClipboardSession session;
    std::set<std::string> installed;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {ClipboardSession::Wayland, kAllTools, {"/usr/bin/wl-copy"}},
      // Reading and writing tools are chosen apart: wl-paste alone does not write.
      {ClipboardSession::Wayland, {"wl-paste", "xclip", "xsel"}, {"/usr/bin/xclip", "-selection", "clipboard"}},
      {ClipboardSession::Wayland, {"xsel"}, {"/usr/bin/xsel", "--clipboard", "--input"}},
      // On X11 wl-copy would put the text where no X application sees it.
      {ClipboardSession::X11, kAllTools, {"/usr/bin/xclip", "-selection", "clipboard"}},
  };
  for (const auto& c : cases) {
    FakeClipboardRunner runner(c.installed);
    ASSERT_TRUE(WriteWithTools("line one\nsatır iki", runner, c.session).ok());
    auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> argv = {calls[0].path};
    argv.insert(argv.end(), calls[0].args.begin(), calls[0].args.end());
    EXPECT_EQ(argv, c.argv);
    EXPECT_EQ(calls[0].stdinText, "line one\nsatır iki");  // unchanged, no newline added
  }
}

TEST(SetClipboardText, NoToolSucceedsAndFailuresAreReturned) {
  FakeClipboardRunner none({});
  // With no writing tool the write counts as a success and runs nothing.
  EXPECT_TRUE(SetClipboardText("x", none).ok());
  EXPECT_TRUE(none.Calls().empty());

  FakeClipboardRunner runner({"xsel"});
  runner.SetExitStatus(2);
  Error err = SetClipboardText("x", runner);
  ASSERT_FALSE(err.ok());
  // The error text carries the tool's exit status.
  EXPECT_THAT(err.text(), ::testing::HasSubstr("exit status 2"));
  runner.SetExitStatus(0);
  runner.SetFailStart(true);
  EXPECT_FALSE(SetClipboardText("x", runner).ok());
}

}  // namespace
}  // namespace tolvex
