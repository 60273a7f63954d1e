// The gateway against hostile peers, on the real tolvex-gateway process on loopback:
// - HeaderOnly: 1,000 connections that each send one 11-byte header announcing 8 MiB and
//   nothing more, before hello (most are refused by the caps on links without hello) and
//   after hello (registered viewers); reports the gateway's memory growth (VmRSS).
// - PingFlood: 4 registered viewers send pings as fast as they can and never read;
//   reports the memory growth after 5 s.
// - HelloWait: 2,000 idle connections from 64 loopback addresses are open; a real node
//   dials 50 times; reports the median and worst time from connect to its accepted hello.
// Build tolvex-gateway first (same build folder). Run:
//   build/<dir>/bench/gateway_hostile_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "protocol/frame.hpp"

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

struct Gateway {
  testing::TempDir dir;
  testing::Child child;
  std::string addr;
  uint16_t port = 0;

  Gateway() {
    std::string err = dir.path() + "/gateway.log";
    child = testing::Child({TOLVEX_BINARY_DIR "/gateway/tolvex-gateway", "-listen", "127.0.0.1:0", "-state",
                            dir.path() + "/state", "-allow-passwordless-viewers", "-allow-passwordless-hosts"},
                           {.env = {}, .stdoutPath = "", .stderrPath = err});
    testing::WaitUntil(
        [&] {
          std::string text = testing::ReadFile(err);
          auto a = text.find("listening on ");
          if (a == std::string::npos || text.find(' ', a + 13) == std::string::npos) return false;
          addr = text.substr(a + 13, text.find(' ', a + 13) - (a + 13));
          return true;
        },
        10s);
    if (!addr.empty()) port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  double rssMB() {
    std::ifstream f("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }
};

void raiseOwnLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

int dialFrom(uint32_t src, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string frame(const std::string& json) {
  auto h = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(json.size()));
  return std::string(h.begin(), h.end()) + json;
}

std::string hello(const std::string& id) { return frame(R"({"type":"hello","role":"client","id":")" + id + "\"}"); }

bool sendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// Reads until the gateway's "hello" answer has arrived (its frame ends the JSON object).
bool awaitHello(int fd) {
  std::string got;
  char buf[256];
  while (got.find(R"("hello"})") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, n);
  }
  return true;
}

void BM_HeaderOnly(benchmark::State& state) {
  const bool afterHello = state.range(0) != 0;
  raiseOwnLimit();
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    std::this_thread::sleep_for(300ms);
    double before = gw.rssMB();
    auto head = EncodeHeader(FrameTypeJSON, MaxFrameSize);
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      int fd = dialFrom(0x7f000002 + i % 32, gw.port);
      if (fd < 0) continue;
      if (afterHello && (!sendAll(fd, hello("v" + std::to_string(i))) || !awaitHello(fd))) {
        close(fd);
        continue;
      }
      (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      (void)send(fd, std::string(100, ' ').data(), 100, MSG_NOSIGNAL);  // a little of the payload
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    double during = gw.rssMB();
    for (int fd : fds) close(fd);
    std::this_thread::sleep_for(2s);
    state.counters["rss_before_MB"] = before;
    state.counters["rss_growth_MB"] = during - before;
    state.counters["rss_after_close_MB"] = gw.rssMB();
  }
}
BENCHMARK(BM_HeaderOnly)->ArgName("after_hello")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PingFlood(benchmark::State& state) {
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    std::this_thread::sleep_for(300ms);
    double before = gw.rssMB();
    std::string pings;
    for (int i = 0; i < 2048; ++i) pings += frame(R"({"type":"ping"})");
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      int fd = dialFrom(0x7f000002 + i, gw.port);
      if (fd < 0 || !sendAll(fd, hello("flood" + std::to_string(i))) || !awaitHello(fd)) continue;
      fds.push_back(fd);
    }
    double peak = before;
    size_t sent = 0;
    std::vector<size_t> offs(fds.size(), 0);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      bool any = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        // A partial send goes on where it stopped, so the stream stays in step.
        ssize_t n = send(fds[i], pings.data() + offs[i], pings.size() - offs[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          offs[i] = (offs[i] + static_cast<size_t>(n)) % pings.size();
          any = true;
        }
      }
      if (!any) std::this_thread::sleep_for(5ms);
      peak = std::max(peak, gw.rssMB());
    }
    state.counters["rss_before_MB"] = before;
    state.counters["rss_growth_MB"] = peak - before;
    state.counters["pings_taken_k"] = static_cast<double>(sent / 26) / 1000.0;
    for (int fd : fds) close(fd);
  }
}
BENCHMARK(BM_PingFlood)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HelloWait(benchmark::State& state) {
  raiseOwnLimit();
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
      int fd = dialFrom(0x7f000002 + i % 64, gw.port);
      if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      int fd = dialFrom(0x7f000001, gw.port);
      bool ok = fd >= 0 && sendAll(fd, hello("real" + std::to_string(i))) && awaitHello(fd);
      auto t1 = std::chrono::steady_clock::now();
      if (fd >= 0) close(fd);
      if (!ok) {
        ++failed;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["idle_open"] = static_cast<double>(idle.size());
    state.counters["hello_median_ms"] = ms.empty() ? -1 : ms[ms.size() / 2];
    state.counters["hello_max_ms"] = ms.empty() ? -1 : ms.back();
    state.counters["failed"] = failed;
    for (int fd : idle) close(fd);
  }
}
BENCHMARK(BM_HelloWait)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
