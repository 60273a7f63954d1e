// SPDX-License-Identifier: Apache-2.0
// A child process for tests: started with an argument vector (no shell), optional extra
// environment, standard output/error captured to files or inherited; killed (SIGTERM, then
// SIGKILL) and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::testing {

class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;   // added to (or replacing in) the environment
    std::string stdoutPath;                  // empty: inherit
    std::string stderrPath;                  // empty: inherit
    bool stdinPipe = false;                  // give the child a pipe on standard input
    int passFd = -1;                         // keep this descriptor open in the child
  };

  Child() = default;
  Child(const std::vector<std::string>& argv, const Options& opts);
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes to the child's standard input (stdinPipe must be set).
  bool WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int sig);
  // Waits for the exit; nullopt on time-out. The status is the exit code, or 128+signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, grace period, SIGKILL; returns the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
};

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);
// A report a child wrote, one "key=value" a line (empty when missing).
std::map<std::string, std::string> ReadReport(const std::string& path);
// Polls cond every 20 ms until true or the timeout passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tolvex::testing
