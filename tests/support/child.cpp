// SPDX-License-Identifier: Apache-2.0
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The process's environment; the constructor copies its entries into the child's environment
// before forking.
extern char** environ;

namespace tolvex::testing {

// On any failure (pipe or fork) this returns with pid_ still -1, so started() is false. A failed
// exec shows only as exit status 127 from Wait.
Child::Child(const std::vector<std::string>& argv, const Options& opts) {
  int in_pipe[2] = {-1, -1};
  // Both ends of the pipe are close-on-exec. The read end reaches the exec'd program only as
  // descriptor 0, because dup2 clears the flag on the copy.
  if (opts.stdinPipe && pipe2(in_pipe, O_CLOEXEC) != 0) return;
  // Build everything before fork: only async-signal-safe calls after it.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // An inherited variable whose name is in opts.env is dropped here and added again below with
    // the new value, so each name appears once. An entry without '=' is kept as it is.
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // These pointers borrow the storage of argv and envs, so both vectors must stay unchanged until
  // execvpe runs in the child.
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int outFd = -1, err_fd = -1;
  // The files are opened before fork so the child only needs dup2. O_TRUNC empties an earlier log.
  // A failed open leaves -1, and the child then inherits that stream.
  if (!opts.stdoutPath.empty()) outFd = open(opts.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!opts.stderrPath.empty()) err_fd = open(opts.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  pid_t pid = fork();
  if (pid == 0) {
    // Its own process group lets Stop reach the child and everything it started with kill(-pid_).
    setpgid(0, 0);
    if (in_pipe[0] >= 0) dup2(in_pipe[0], 0);
    else {
      // Without a pipe, standard input gives end-of-file at once instead of sharing the test's
      // input.
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
    }
    if (outFd >= 0) dup2(outFd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // The child's descriptor table is a copy, so clearing FD_CLOEXEC here keeps passFd open across
    // exec without touching the parent's flag.
    if (opts.passFd >= 0) {
      int flags = fcntl(opts.passFd, F_GETFD);
      fcntl(opts.passFd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    // _exit rather than exit, so the child runs none of the parent's atexit handlers and flushes
    // none of its stdio buffers.
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // The parent's copies of the child's descriptors are closed. Only the pipe's write end stays
  // open, as stdinFd_.
  if (outFd >= 0) close(outFd);
  if (err_fd >= 0) close(err_fd);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (pid < 0) {
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    return;
  }
  pid_ = pid;
  stdinFd_ = in_pipe[1];
}

Child::~Child() {
  // A child still running gets SIGTERM and 2 s before SIGKILL, and is then reaped. A moved-from
  // object has pid_ -1 and skips this.
  if (pid_ > 0 && !status_) Stop(std::chrono::milliseconds(2000));
  CloseStdin();
}

// The source is left with pid_ and stdinFd_ at -1, so its destructor neither stops the child nor
// closes the pipe.
Child::Child(Child&& o) noexcept : pid_(o.pid_), stdinFd_(o.stdinFd_), status_(o.status_) {
  o.pid_ = -1;
  o.stdinFd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child this object held is stopped and its pipe closed before it takes over o's.
    if (pid_ > 0 && !status_) Stop(std::chrono::milliseconds(2000));
    CloseStdin();
    pid_ = o.pid_;
    stdinFd_ = o.stdinFd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.stdinFd_ = -1;
  }
  return *this;
}

bool Child::WriteStdin(const std::string& text) {
  if (stdinFd_ < 0) return false;
  size_t off = 0;
  // write on a pipe may take fewer bytes than asked. The loop resumes from off until all of text
  // is written, and retries after EINTR.
  while (off < text.size()) {
    ssize_t n = write(stdinFd_, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void Child::CloseStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

// Once status_ is set the child has been reaped, so its pid may already name another process; no
// signal is sent then.
void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// Polls waitpid every 10 ms instead of blocking, so the timeout holds; a zero timeout checks
// exactly once. The status is cached because a reaped pid cannot be waited for again. Example:
// death by SIGKILL (9) gives 137.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Any error other than EINTR ends the wait with nullopt.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM goes to the child alone. SIGKILL goes to its whole group and to the pid directly. The
// result is -1 if the child is still unreaped 5 s after SIGKILL.
int Child::Stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  if (auto st = Wait(grace)) return *st;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  auto st = Wait(std::chrono::seconds(5));
  return st ? *st : -1;
}

// A missing file inserts nothing into ss, so the result is an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> m;
  std::istringstream in(ReadFile(path));
  // Splits at the first '=', so "a=b=c" maps a to "b=c". A repeated key keeps the last value, and
  // lines without '=' are skipped.
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// cond is always called at least once, even with a zero timeout.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// mkdtemp replaces the X's in place and creates a directory that only the current user can access.
// If it fails, path_ falls back to /tmp, which the destructor then leaves alone.
TempDir::TempDir() {
  char tmpl[] = "/tmp/tolvex-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

}  // namespace tolvex::testing
