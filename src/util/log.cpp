// SPDX-License-Identifier: Apache-2.0
#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "util/mutex.hpp"

namespace tolvex::log {
namespace {

struct SinkState {
  Mutex mu;
  Sink sink GUARDED_BY(mu);
};

// Never destroyed: other threads may still log while the process exits.
SinkState& sinkState() {
  static SinkState* s = new SinkState;
  return *s;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Line(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  SinkState& st = sinkState();
  MutexLock lock(st.mu);
  if (st.sink) {
    st.sink(line);
    return;
  }
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void FatalLine(std::string_view text) {
  Line(text);
  // Buffered standard output (a banner, a prompt) still goes out, but no static destructor
  // runs: other threads are still working and must not see their objects torn down.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

Sink SetSink(Sink s) {
  SinkState& st = sinkState();
  MutexLock lock(st.mu);
  Sink old = std::move(st.sink);
  st.sink = std::move(s);
  return old;
}

}  // namespace tolvex::log
