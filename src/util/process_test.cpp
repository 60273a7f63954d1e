// SPDX-License-Identifier: Apache-2.0
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "util/sync.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, ExitStatusOutputAndInput) {
  auto ok = RunProgram("/bin/true", {});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->exitStatus, 0);
  EXPECT_EQ(ok->stdoutText, "");

  // "false" is found through PATH, yet the error text uses the name as given.
  auto fail = RunProgram("false", {});
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().text(), "false: exit status 1");

  // Large input and output both flow while the program runs (no pipe dead-lock).
  std::string big(1 << 20, 'x');
  big += "ş\n";
  auto cat = RunProgram("cat", {}, big);
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_EQ(cat->stdoutText, big);

  // Arguments reach the program unchanged: no shell sees them.
  auto echo = RunProgram("/bin/echo", {"a b", "$HOME", ";", "`id`"});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->stdoutText, "a b $HOME ; `id`\n");

  // Standard error is discarded, standard output kept.
  auto sh = RunProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_FALSE(sh.ok());
  EXPECT_EQ(sh.error().text(), "/bin/sh: exit status 3");
}

TEST(RunProgram, ProgramThatIgnoresItsInput) {
  // /bin/true exits without reading its 4 MiB. The write then fails or sees POLLERR instead of
  // raising SIGPIPE, and the loop ends on the exit.
  std::string big(4 << 20, 'y');
  auto r = RunProgram("/bin/true", {}, big);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

TEST(RunProgram, KilledAtTimeout) {
  auto start = std::chrono::steady_clock::now();
  // The error shows FormatDuration's "300ms". The 10 s bound confirms the child was killed rather
  // than waited out.
  auto r = RunProgram("sleep", {"30"}, "", 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sleep: timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProgram, BackgroundChildHoldingOutputDoesNotBlock) {
  // The shell exits at once but leaves a child that keeps standard output open.
  auto r = RunProgram("/bin/sh", {"-c", "echo first; (sleep 20 >&1 &) ; exit 0"}, "", 10s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->stdoutText, "first\n");
}

TEST(RunProgram, MissingProgramAndLookPath) {
  auto r = RunProgram("no-such-program-tolvex", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "exec: \"no-such-program-tolvex\": executable file not found in $PATH");
  EXPECT_FALSE(RunProgram("/nonexistent/prog", {}).ok());
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(LookPath("no-such-program-tolvex").has_value());
  // A name with a slash is checked as given, and /etc/passwd is not executable.
  EXPECT_FALSE(LookPath("/etc/passwd").has_value());  // not executable
  EXPECT_EQ(LookPath("/bin/sh"), std::optional<std::string>("/bin/sh"));
}

TEST(LookPath, IgnoresRelativeAndEmptyPathEntries) {
  char tmpl[] = "/tmp/tolvex-lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string prog = dir + "/tolvex-planted";
  std::filesystem::copy_file("/bin/true", prog);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // Each PATH has no absolute folder holding the program, while the current folder does.
  // "/nonexistent::/usr/bin" hides an empty entry between its colons.
  for (const char* path : {"", ":", ".", "/nonexistent::/usr/bin", "./"}) {
    ::setenv("PATH", path, 1);
    EXPECT_FALSE(LookPath("tolvex-planted").has_value()) << path;
  }
  ::setenv("PATH", (std::string("/nonexistent:") + dir).c_str(), 1);
  EXPECT_EQ(LookPath("tolvex-planted"), std::optional<std::string>(prog));
  std::filesystem::current_path(oldCwd);
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
}

// Eight concurrent runs each get their own input back. The 60 s WaitFor bounds the test if a run
// hangs.
TEST(RunProgram, ManyThreadsAtOnce) {
  WaitGroup wg;
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    threads.emplace_back([&, i] {
      auto r = RunProgram("cat", {}, std::to_string(i));
      if (r.ok() && r->stdoutText == std::to_string(i)) ++good;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitFor(60s));
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(WaitGroup, WaitForTimesOutThenSucceeds) {
  WaitGroup wg;
  // A WaitGroup with a count of zero is already done, even with a zero wait.
  EXPECT_TRUE(wg.WaitFor(0ns));
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  // The last Done comes from another thread while Wait blocks.
  std::jthread t([&] { wg.Done(); });
  wg.Wait();
  t.join();
}

}  // namespace
}  // namespace tolvex
