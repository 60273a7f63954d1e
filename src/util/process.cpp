// SPDX-License-Identifier: Apache-2.0
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

// Passed to posix_spawn, so the child gets the agent's current environment.
extern char** environ;

namespace tolvex {
namespace {

// stat follows symlinks, so a link to an executable regular file counts. A directory never counts,
// even though access(X_OK) would accept it.
bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Uses shell-style numbers. Example: a child killed by SIGKILL (9) gives 128+9 = 137. Any status
// that is neither an exit nor a signal gives 255.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 255;
}

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return isExecutable(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  // The `<=` makes a trailing ':' produce one last empty entry, which is then skipped. Example:
  // "/a::/b" yields "/a", "" and "/b", and only "/a" and "/b" are searched. An unset PATH is one
  // empty entry, which gives nullopt.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Only absolute folders: an empty or relative entry would run whatever program of that
    // name sits in the current folder.
    if (end > start && path[start] == '/') {
      std::string full = path.substr(start, end - start);
      full += '/';
      full += name;
      if (isExecutable(full)) return full;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return fmt::format("signal {}", sig);
  }
}

void ignoreSigpipeOnce() {
  // A program that exits without reading its input must not kill the agent with SIGPIPE;
  // the children get the default disposition back before exec.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

class RealRunner : public ProcessRunner {
 public:
  // The steps are: resolve the program, spawn it on pipes, then loop on waitpid, the deadline and
  // poll. Inside the loop, output is read and input written as each pipe becomes ready, until the
  // child exits.
  Result<ProgramOutput> Run(const std::string& path, const std::vector<std::string>& args,
                            const std::string& stdinText, std::chrono::milliseconds timeout) override {
    ignoreSigpipeOnce();
    auto full = lookPath(path);
    if (!full) {
      if (path.find('/') != std::string::npos) return Errorf("fork/exec {}: no such executable file", path);
      return Errorf("exec: {}: executable file not found in $PATH", Quote(path));
    }
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    // argv[0] is the name as the caller gave it, while exe is the resolved path. The pointers
    // borrow from path and args, which outlive the spawn.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* exe = full->c_str();

    int p[2];
    // Every end is opened close-on-exec, so no end leaks into this child or into a child spawned
    // at the same moment by another thread. The adddup2 copies at 0, 1 and 2 do not carry the
    // flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    UniqueFd out_r(p[0]), out_w(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    UniqueFd in_r(p[0]), in_w(p[1]);
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull.get() < 0) return ErrnoError("open /dev/null", errno);

    // posix_spawn shares the address space until exec instead of copying the page tables
    // of a large agent for every pointer move sent through xdotool.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, devnull.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // The child starts with an empty signal mask and with SIGPIPE, SIGINT and SIGTERM at their
    // defaults. Without this, SIGPIPE ignored here and signals blocked in the calling thread (as
    // SignalWatcher blocks SIGINT and SIGTERM) would pass to the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe, &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return ErrnoError(fmt::format("fork/exec {}", path), rc);
    // Closing the parent's copies of the child's ends matters in two ways. A read then sees
    // end-of-file once the child side closes, and a write to input fails once the child is gone,
    // instead of either waiting forever.
    in_r.reset();
    out_w.reset();

    // With no input, the child sees end-of-input at once.
    if (stdinText.empty()) in_w.reset();
    ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
    if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    // A pidfd becomes readable when the child exits, so poll wakes on the exit. If it cannot be
    // opened, -1 turns on the 10 ms polling below.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    ProgramOutput result;
    size_t written = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool exited = false;
    int wstatus = 0;
    char buf[65536];
    // drain reads until the pipe is empty (EAGAIN) or hits end-of-file. On end-of-file it closes
    // out_r so the loop stops polling it. Any other error just returns.
    auto drain = [&] {
      for (;;) {
        ssize_t r = ::read(out_r.get(), buf, sizeof buf);
        if (r > 0) {
          result.stdoutText.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) out_r.reset();
        return;
      }
    };
    for (;;) {
      if (!exited) {
        pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) exited = true;
      }
      if (exited) {
        // The program may have left a background child holding the pipe (xclip does):
        // take what is there now instead of waiting for an end that may never come.
        if (out_r.get() >= 0) drain();
        break;
      }
      auto now = std::chrono::steady_clock::now();
      // On timeout the child is killed and reaped so no zombie is left, and the output collected
      // so far is dropped.
      if (now >= deadline) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return Errorf("{}: timed out after {}", path, FormatDuration(timeout));
      }
      // The added 1 ms keeps a sub-millisecond remainder from truncating to 0. Example: 0.4 ms
      // left becomes 0, then 1, so poll waits once instead of spinning.
      int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
      pollfd fds[3];
      nfds_t nfds = 0;
      int outI = -1, inI = -1;
      if (out_r.get() >= 0) {
        outI = static_cast<int>(nfds);
        fds[nfds++] = {out_r.get(), POLLIN, 0};
      }
      if (in_w.get() >= 0) {
        inI = static_cast<int>(nfds);
        fds[nfds++] = {in_w.get(), POLLOUT, 0};
      }
      if (pidfd.get() >= 0) {
        fds[nfds++] = {pidfd.get(), POLLIN, 0};
      } else {
        waitMs = std::min(waitMs, 10);  // no pidfd: look at the child every 10 ms
      }
      int pr = ::poll(fds, nfds, waitMs);
      if (pr < 0 && errno != EINTR) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return ErrnoError("poll", errno);
      }
      // A poll timeout or EINTR goes back to the waitpid and deadline checks. A ready pidfd needs
      // no handling here, because the waitpid at the loop's top reaps the child.
      if (pr <= 0) continue;
      if (outI >= 0 && fds[outI].revents) drain();
      if (inI >= 0 && fds[inI].revents) {
        // POLLERR or POLLHUP on the input end means the child's read end is closed.
        if (fds[inI].revents & (POLLERR | POLLHUP)) {
          in_w.reset();  // the program closed its input: it does not want the rest
        } else {
          ssize_t w = ::write(in_w.get(), stdinText.data() + written, stdinText.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
          // Partial writes move `written` forward. Once everything is sent, closing the end gives
          // the child end-of-input.
          if (written == stdinText.size()) in_w.reset();
        }
      }
    }
    // A non-zero status turns into an error, and the collected stdout is discarded.
    result.exitStatus = statusOf(wstatus);
    if (result.exitStatus != 0) {
      if (WIFSIGNALED(wstatus)) return Errorf("{}: signal: {}", path, signalName(WTERMSIG(wstatus)));
      return Errorf("{}: exit status {}", path, result.exitStatus);
    }
    return result;
  }

  std::optional<std::string> LookPath(const std::string& name) override { return lookPath(name); }
};

}  // namespace

ProcessRunner& RealProcessRunner() {
  // A function-local static is built once, on first use, and its construction is thread-safe. Run
  // keeps all of its state in locals, so concurrent calls share nothing.
  static RealRunner runner;
  return runner;
}

Result<ProgramOutput> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& stdinText, std::chrono::milliseconds timeout) {
  return RealProcessRunner().Run(path, args, stdinText, timeout);
}

std::optional<std::string> LookPath(const std::string& name) { return RealProcessRunner().LookPath(name); }

}  // namespace tolvex
