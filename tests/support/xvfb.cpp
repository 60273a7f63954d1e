// SPDX-License-Identifier: Apache-2.0
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>


namespace tolvex::testing {

Xvfb::Xvfb(int width, int height) {
  // With -displayfd, Xvfb picks the first free display number and writes it, ended by a newline,
  // to the given descriptor.
  int fds[2];
  // On failure display_ stays empty, so ok() is false.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  Child::Options opts;
  opts.passFd = fds[1];
  opts.stderrPath = "/dev/null";
  server_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset", "-nolisten",
                   "tcp", "+extension", "RANDR"},
                  opts);
  // The parent closes its write end so that read returns 0 once Xvfb exits or closes its end,
  // instead of blocking.
  close(fds[1]);
  std::string num;
  pollfd pfd{fds[0], POLLIN, 0};
  // Each poll waits up to 15 s for the next byte; for example "99\n" yields num "99" and display
  // ":99".
  while (poll(&pfd, 1, 15000) > 0) {
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    num.push_back(c);
  }
  close(fds[0]);
  // When Xvfb is missing or writes nothing, display_ stays empty.
  if (!num.empty()) display_ = ":" + num;
}

Xvfb::~Xvfb() { server_.Stop(std::chrono::milliseconds(2000)); }

int Xvfb::Run(const std::vector<std::string>& argv, std::string* out) {
  // Output goes through a file named by this process's pid, removed after reading.
  std::string path = "/tmp/tolvex-xvfb-run-" + std::to_string(getpid()) + ".out";
  Child::Options opts;
  opts.env["DISPLAY"] = display_;
  opts.stdoutPath = path;
  Child c(argv, opts);
  auto st = c.Wait(std::chrono::seconds(30));
  if (out) *out = ReadFile(path);
  unlink(path.c_str());
  // st is empty when the program has not ended within 30 s, which gives -1.
  return st ? *st : -1;
}

bool Xvfb::SetMonitors(const std::vector<MonitorSpec>& monitors) {
  int i = 0;
  for (const auto& m : monitors) {
    // Physical size in millimetres is irrelevant for us; keep it proportional.
    std::string geom = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" + std::to_string(m.height) +
                       "/" + std::to_string(m.height / 4) + "+" + std::to_string(m.x) + "+" + std::to_string(m.y);
    std::string name = "TOLVEX" + std::to_string(i);
    // The first monitor takes the output "screen", the rest none; the first failing xrandr stops
    // the loop, leaving earlier monitors in place.
    if (Run({"xrandr", "--setmonitor", name, geom, i == 0 ? "screen" : "none"}) != 0) return false;
    ++i;
  }
  return true;
}

void Xvfb::Export() const { setenv("DISPLAY", display_.c_str(), 1); }

std::string Xvfb::PointerLocation() {
  std::string out;
  // By its full path: tests narrow PATH to the input program they exercise.
  return Run({"/usr/bin/xdotool", "getmouselocation"}, &out) == 0 ? out : std::string();
}

bool Xvfb::WaitPointerAt(int x, int y, std::chrono::milliseconds timeout, std::string* seen) {
  // The trailing space stops x:10 y:20 from matching y:200; rfind(want, 0) tests for a prefix.
  const std::string want = "x:" + std::to_string(x) + " y:" + std::to_string(y) + " ";
  std::string last;
  bool at = WaitUntil(
      [&] {
        last = PointerLocation();
        return last.rfind(want, 0) == 0;
      },
      timeout);
  // seen gets the last reply even on timeout, for failure messages.
  if (seen != nullptr) *seen = last;
  return at;
}

}  // namespace tolvex::testing
