// SPDX-License-Identifier: Apache-2.0
// The gateway against hostile peers, on the real tolvex-gateway process on loopback:
// - HeaderOnly: 1,000 connections that each send one 11-byte header announcing 8 MiB and
//   nothing more, before hello (most are refused by the caps on links without hello) and
//   after hello (registered viewers); reports the gateway's memory growth (VmRSS).
// - PingFlood: 4 registered viewers send pings as fast as they can and never read;
//   reports the memory growth after 5 s.
// - HelloWait: 2,000 idle connections from 64 loopback addresses are open; a real node
//   dials 50 times; reports the median and worst time from connect to its accepted hello.
// - WebSocketCrowd: 2,000 WebSocket upgrades from 64 loopback addresses that never say
//   hello; reports how many the gateway keeps, its memory and descriptors with them, and
//   the median time a real node waits for its hello beside them.
// - ThrowawayIDs: 50,000 host hellos with fresh IDs from 1,000 addresses (each ends at
//   once); reports hellos a second and a viewer's ping median at the start and at the end.
// - RefusedLog: 10,000 cross-site upgrades with a 4,000-byte Origin; reports the log bytes.
// Build tolvex-gateway first (same build folder). Run:
//   build/<dir>/bench/gateway_hostile_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "protocol/frame.hpp"

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

// Starts a private tolvex-gateway child on an OS-chosen loopback port, with its own temporary
// state folder and log, and learns the address from the log. The child and folder live as long as
// the object, so each benchmark run gets a fresh gateway.
struct Gateway {
  testing::TempDir dir;
  testing::Child child;
  std::string addr;
  uint16_t port = 0;

  Gateway() {
    // The gateway's stderr goes to this file. The constructor polls it for the listening line, and
    // BM_RefusedLog measures how much it grows.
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
    // The port is the number after the last colon, 40123 in the example. It stays 0 when no
    // address was found, which each benchmark treats as a failed start.
    if (!addr.empty()) port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  // Resident memory of the gateway in MiB, read from the VmRSS line of /proc/<pid>/status, which
  // is in kB (12288 kB gives 12.0). Returns 0 when the line cannot be read.
  double rssMB() {
    std::ifstream f("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }
};

// Raises this process's open-file soft limit to the hard limit, since the benchmarks hold up to
// about 2,000 sockets at once. Failures are ignored.
void raiseOwnLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Binds the client socket to the source address src before connecting to the gateway on loopback,
// so one process can look like many peers to per-address limits. The local port is left 0 for the
// kernel to pick. Returns -1 when bind or connect fails.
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

// A protocol frame: the encoded header for a JSON frame carrying the byte length, followed by the
// JSON text itself.
std::string frame(const std::string& json) {
  auto h = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(json.size()));
  return std::string(h.begin(), h.end()) + json;
}

// The id is pasted into the JSON as is, so callers pass only plain letters and digits.
std::string hello(const std::string& id) { return frame(R"({"type":"hello","role":"client","id":")" + id + "\"}"); }

// True only when a single send call takes the whole string. A partial write is not retried, and
// MSG_NOSIGNAL turns a closed peer into a failed call instead of SIGPIPE.
bool sendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// Reads until the gateway's "hello" answer has arrived (its frame ends the JSON object).
bool awaitHello(int fd) {
  std::string got;
  char buf[256];
  // Bytes are accumulated until the marker appears. Anything read past it is dropped, and a closed
  // link or an error (n <= 0) gives false.
  while (got.find(R"("hello"})") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, n);
  }
  return true;
}

// The after_hello argument picks whether each link first registers as a viewer. Links that fail to
// dial or register are closed and left out.
void BM_HeaderOnly(benchmark::State& state) {
  const bool afterHello = state.range(0) != 0;
  raiseOwnLimit();
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    // Lets the fresh gateway settle before the baseline memory sample.
    std::this_thread::sleep_for(300ms);
    double before = gw.rssMB();
    // A header whose length field is MaxFrameSize. Only 100 payload bytes follow it, so the
    // gateway sees a frame that was begun but never finished.
    auto head = EncodeHeader(FrameTypeJSON, MaxFrameSize);
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      // i % 32 spreads the 1,000 links over 32 source addresses.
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
    // The links stay open 2 s before the memory sample. They are then closed and given 2 s more,
    // so rss_after_close_MB shows whether the memory comes back.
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

// The four viewers never read, so the gateway's pong replies back up toward them while pings keep
// arriving. The counter tracks the peak memory over 5 s, not the final value.
void BM_PingFlood(benchmark::State& state) {
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    std::this_thread::sleep_for(300ms);
    double before = gw.rssMB();
    std::string pings;
    // 2,048 pings of 26 bytes each (an 11-byte header plus 15 bytes of JSON) make a 53,248-byte
    // buffer that is sent over and over.
    for (int i = 0; i < 2048; ++i) pings += frame(R"({"type":"ping"})");
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      int fd = dialFrom(0x7f000002 + i, gw.port);
      if (fd < 0 || !sendAll(fd, hello("flood" + std::to_string(i))) || !awaitHello(fd)) continue;
      fds.push_back(fd);
    }
    double peak = before;
    size_t sent = 0;
    // offs[i] wraps modulo the buffer size. Because the buffer holds only whole frames, the wrap
    // always falls on a frame boundary.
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
      // When no socket took any bytes, because all send buffers are full, a short sleep keeps the
      // loop from spinning.
      if (!any) std::this_thread::sleep_for(5ms);
      peak = std::max(peak, gw.rssMB());
    }
    state.counters["rss_before_MB"] = before;
    state.counters["rss_growth_MB"] = peak - before;
    // Bytes taken by the kernel, divided by the 26-byte frame size, in thousands. A frame only
    // partly accepted at the end is not counted.
    state.counters["pings_taken_k"] = static_cast<double>(sent / 26) / 1000.0;
    for (int fd : fds) close(fd);
  }
}
BENCHMARK(BM_PingFlood)->Iterations(1)->Unit(benchmark::kSecond);

// 2,000 links connect and never send anything. Then 50 sequential hellos, from an address the idle
// crowd does not use, are timed from connect to the gateway's hello reply.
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
      // The connect time falls inside t0..t1, so a delayed accept shows in the figure. A failed
      // dial, send or reply counts as failed and adds no sample.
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
    // ms[size/2] is the middle sample, or the upper of the two middle ones for an even count. -1
    // marks that every attempt failed.
    state.counters["hello_median_ms"] = ms.empty() ? -1 : ms[ms.size() / 2];
    state.counters["hello_max_ms"] = ms.empty() ? -1 : ms.back();
    state.counters["failed"] = failed;
    for (int fd : idle) close(fd);
  }
}
BENCHMARK(BM_HelloWait)->Iterations(1)->Unit(benchmark::kSecond);

// Counts entries in /proc/<pid>/fd. On a read error it stops and returns the count so far, which
// is 0 when the folder cannot be opened.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A minimal WebSocket upgrade to /ws with a fixed key. The Origin header is added only when origin
// is non-empty, and the request ends with the blank line that closes the head.
std::string upgradeRequest(uint16_t port, const std::string& origin = {}) {
  std::string r = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

// The response head's status code; 0 when the link ended first.
int readStatus(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  // The status begins after the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives
  // 403. A head of 12 bytes or fewer gives 0.
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// The crowd sends an upgrade and never reads the response or says hello. Descriptors and memory
// are sampled after 1 s, then 50 real hellos are timed while the crowd is still open.
void BM_WebSocketCrowd(benchmark::State& state) {
  raiseOwnLimit();
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    std::this_thread::sleep_for(300ms);
    double before = gw.rssMB();
    // Taken before the crowd connects, so links_kept counts only the crowd's descriptors.
    size_t fdBefore = openDescriptors(gw.child.pid());
    std::vector<int> crowd;
    std::string req = upgradeRequest(gw.port);
    for (int i = 0; i < 2000; ++i) {
      int fd = dialFrom(0x7f000002 + i % 64, gw.port);
      if (fd < 0) continue;
      if (!sendAll(fd, req)) {
        close(fd);
        continue;
      }
      crowd.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    double during = gw.rssMB();
    size_t fdDuring = openDescriptors(gw.child.pid());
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
    // The links the caps let stay: the gateway's descriptors beyond its own.
    state.counters["links_kept"] = static_cast<double>(fdDuring - fdBefore);
    state.counters["rss_growth_MB"] = during - before;
    state.counters["gateway_fds"] = static_cast<double>(fdDuring);
    state.counters["gateway_fds_before"] = static_cast<double>(fdBefore);
    state.counters["hello_median_ms"] = ms.empty() ? -1 : ms[ms.size() / 2];
    state.counters["hello_max_ms"] = ms.empty() ? -1 : ms.back();
    state.counters["failed"] = failed;
    for (int fd : crowd) close(fd);
  }
}
BENCHMARK(BM_WebSocketCrowd)->Iterations(1)->Unit(benchmark::kSecond);

// A host hello carrying a fixed password_hash field. As in hello, the id is inserted without
// escaping.
std::string hostHello(const std::string& id) {
  return frame(R"({"type":"hello","role":"host","id":")" + id +
               R"(","password_hash":"5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7"})");
}

// Median round trip of `n` pings on a registered viewer's link, in ms.
double pingMedian(int fd, int n) {
  std::vector<double> ms;
  std::string ping = frame(R"({"type":"ping"})");
  // Pings go one at a time, each waiting for its pong, so every sample is a round trip with
  // nothing queued. Any send failure or closed link makes the whole result -1. n must be at least
  // 1, since the median indexes the sorted samples; callers pass 200.
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!sendAll(fd, ping)) return -1;
    std::string got;
    char buf[256];
    while (got.find(R"("pong"})") == std::string::npos) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return -1;
      got.append(buf, static_cast<size_t>(r));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The argument sets the total number of throwaway host hellos. A viewer registered first measures
// ping latency before and after them. The hellos run in batches, and the first and last 2,000 give
// the start and end rates.
void BM_ThrowawayIDs(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    int viewer = dialFrom(0x7f000001, gw.port);
    if (viewer < 0 || !sendAll(viewer, hello("watcher")) || !awaitHello(viewer)) {
      return state.SkipWithError("viewer refused");
    }
    double pingStart = pingMedian(viewer, 200);
    // Each address stays within its allowance of new IDs (60 at once).
    auto batch = [&](int from, int to) {
      auto t0 = std::chrono::steady_clock::now();
      int ok = 0;
      for (int i = from; i < to; ++i) {
        // i / 50 gives each source address 50 consecutive IDs, so 50,000 hellos use 1,000
        // addresses, none of them the viewer's.
        int fd = dialFrom(0x7f010000 + i / 50, gw.port);
        if (fd < 0) continue;
        // Each link closes right after its hello reply, and the bool result adds 1 for each
        // accepted hello.
        ok += sendAll(fd, hostHello("throwaway-" + std::to_string(i))) && awaitHello(fd);
        close(fd);
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The rate is accepted hellos per second of the batch's wall time, which includes failed
      // dials.
      return std::make_pair(ok / secs, ok);
    };
    auto [startRate, startOk] = batch(0, 2000);
    int registered = startOk;
    // With total 50000, the middle runs 12 batches of 4,000, from 2000 to 48000. The last one is
    // capped at total - 2000 so that it meets the end batch.
    for (int at = 2000; at < total - 2000; at += 4000) registered += batch(at, std::min(at + 4000, total - 2000)).second;
    auto [endRate, endOk] = batch(total - 2000, total);
    registered += endOk;
    double pingEnd = pingMedian(viewer, 200);
    state.counters["registered"] = registered;
    state.counters["hellos_per_s_start"] = startRate;
    state.counters["hellos_per_s_end"] = endRate;
    state.counters["ping_median_ms_start"] = pingStart;
    state.counters["ping_median_ms_end"] = pingEnd;
    close(viewer);
  }
}
BENCHMARK(BM_ThrowawayIDs)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RefusedLog(benchmark::State& state) {
  for (auto _ : state) {
    Gateway gw;
    if (gw.port == 0) return state.SkipWithError("gateway did not start");
    std::this_thread::sleep_for(300ms);
    const std::string logPath = gw.dir.path() + "/gateway.log";
    size_t before = testing::ReadFile(logPath).size();
    std::string req = upgradeRequest(gw.port, "http://" + std::string(4000, 'e') + ".example");
    int refused = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
      int fd = dialFrom(0x7f000002 + i % 64, gw.port);
      if (fd < 0) continue;
      refused += sendAll(fd, req) && readStatus(fd) == 403;
      close(fd);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Gives the gateway time to write its log lines before the final size is read.
    std::this_thread::sleep_for(1500ms);
    state.counters["refused"] = refused;
    state.counters["seconds"] = secs;
    // Only the bytes the log grew by during the run count, since the start-up lines are already
    // included in before.
    state.counters["log_bytes"] = static_cast<double>(testing::ReadFile(logPath).size() - before);
  }
}
BENCHMARK(BM_RefusedLog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
