// SPDX-License-Identifier: Apache-2.0
// Running helper programs (xdotool, xte, xclip, ...) without a shell.
// ProcessRunner is the seam: the real one forks and execs; tests use a recording fake
// that checks the exact argument vectors.
// Thread-safety: Run and LookPath may be called from several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tolvex {

struct ProgramOutput {
  int exitStatus = 0;   // the program's exit status; 128+signal when it was killed
  std::string stdoutText;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `path` (a full path, or a name looked up in PATH) with args (args[0] is NOT the
  // program name: only the arguments), feeding stdinText on standard input and
  // collecting standard output. Standard error is discarded. A program still running
  // after `timeout` is killed and the call fails with "<name>: timed out after <d>".
  // A non-zero exit status is an error "<name>: exit status N" ("<name>: signal: <text>" when
  // a signal ended it); the output is then dropped. A program that cannot be started fails
  // with "fork/exec <path>: <reason>", one not found in PATH with
  // "exec: \"<name>\": executable file not found in $PATH".
  // When the program has exited, whatever it wrote so far is the output: a background child
  // it left holding standard output (xclip does that) is not waited for.
  virtual Result<ProgramOutput> Run(const std::string& path, const std::vector<std::string>& args,
                                    const std::string& stdinText = "",
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) = 0;
  // Full path of an executable named `name` found in PATH, or nullopt. Only absolute PATH
  // entries are searched; a name with a slash is checked as given.
  virtual std::optional<std::string> LookPath(const std::string& name) = 0;
};

// The real runner (fork/exec, no shell).
ProcessRunner& RealProcessRunner();

// Free helpers on the real runner.
Result<ProgramOutput> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& stdinText = "",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
std::optional<std::string> LookPath(const std::string& name);

}  // namespace tolvex
