// SPDX-License-Identifier: Apache-2.0
// The cost of the extra hop in a gateway cluster: N hosts stream 100 KB JPEG frames at
// 30 fps, each to its own viewer, through two real tolvex-gateway processes in cluster mode
// on one real redis-server. cross=0: hosts and viewers on node A (node B idle); cross=1:
// hosts on A, viewers on B, so every picture crosses the link between the nodes.
// Reports relayed frames per second, the CPU time of both gateways per relayed MB of JPEG,
// and Redis commands (INFO commandstats): per session set up (host and viewer hellos, the
// connect) and per online host per minute while streaming.
//
// Build tolvex-gateway first (same build folder). Run:
//   build/<dir>/bench/cluster_relay_bench                      (10 s per case)
//   CLUSTER_BENCH_SECONDS=20 build/<dir>/bench/cluster_relay_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "cluster/redis_client.hpp"
#include "gateway/cluster/redis_test_support.hpp"
#include "protocol/gateway_conn.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "paced_host.hpp"

namespace {

using namespace tolvex;
using namespace std::chrono_literals;

// Each relayed picture is padded to at least this size, so the MB figures below count at least 100
// KB per frame whatever size MakeJpeg returns.
constexpr size_t kFrameBytes = 100 * 1024;

// Reads utime + stime of a process in seconds. The command name in parentheses may contain spaces,
// so parsing starts two characters past the last ')'. f[0] is then the state field, and f[11] and
// f[12] are utime and stime, both in clock ticks. It returns 0 when the file is missing or too
// short.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  return f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK) : 0;
}

// Sums the calls= counters of every cmdstat_ line of INFO commandstats, for example
// "cmdstat_get:calls=5,usec=..." gives 5, because stoull stops at the comma. It returns 0 when the
// command fails.
uint64_t redisCalls(gateway::RedisClient& c) {
  auto r = c.Command({"INFO", "commandstats"});
  if (!r.ok()) return 0;
  uint64_t total = 0;
  std::istringstream in(r->str);
  for (std::string line; std::getline(in, line);) {
    auto p = line.find("calls=");
    if (line.rfind("cmdstat_", 0) != 0 || p == std::string::npos) continue;
    if (line.rfind("cmdstat_info:", 0) == 0) continue;  // our own questions
    total += std::stoull(line.substr(p + 6));
  }
  return total;
}

// Held through unique_ptr because std::atomic cannot be moved, so a vector cannot store Viewer by
// value. frames is bumped by the reader thread and loaded by the benchmark thread.
struct Viewer {
  std::shared_ptr<GatewayConn> conn;
  std::atomic<uint64_t> frames{0};
};

// Each iteration builds a whole cluster from nothing: a fresh redis-server, two gateway children,
// then one host and one viewer per session. Only the measured streaming window is handed to the
// library, through SetIterationTime.
void BM_ClusterRelay(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  const bool cross = state.range(1) != 0;
  const char* secs = std::getenv("CLUSTER_BENCH_SECONDS");
  // Defaults to 10 seconds when the variable is unset.
  const auto duration = std::chrono::seconds(secs ? std::atoi(secs) : 10);
  std::string jpeg = gateway::testing::MakeJpeg(640, 400, 90);
  // Pads with zero bytes up to kFrameBytes; a JPEG already larger is left as it is.
  if (jpeg.size() < kFrameBytes) jpeg += std::string(kFrameBytes - jpeg.size(), '\0');

  for (auto _ : state) {
    gateway::testing::RedisServer redis;
    if (!redis.available() || !redis.Start()) {
      state.SkipWithError("redis-server missing or not starting");
      return;
    }
    testing::TempDir dir;
    {
      // The shared cluster secret is written and limited to its owner before either gateway
      // starts, since both read it through -cluster-secret-file.
      std::ofstream(dir.path() + "/secret") << "bench-secret-0123456789\n";
      chmod((dir.path() + "/secret").c_str(), 0600);
    }
    std::string addr[2];
    testing::Child gw[2];
    for (int i = 0; i < 2; ++i) {
      // One certificate for both: node A makes it, node B is given it.
      std::string err = dir.path() + "/gw" + std::to_string(i) + ".log";
      // Port 0 lets the system choose a port; the real address is taken from the log afterwards.
      // argv[4] is the value of -state.
      std::vector<std::string> argv{TOLVEX_GATEWAY_EXE, "-listen", "127.0.0.1:0", "-state", dir.path() + "/state0",
                                    "-cluster", redis.url(), "-cluster-secret-file", dir.path() + "/secret",
                                    "-allow-passwordless-viewers", "-allow-passwordless-hosts", "-web=false",
                                    "-threads", "2"};
      // Node B gets its own state folder and is pointed at the certificate and key inside node A's
      // state folder.
      if (i == 1) {
        argv[4] = dir.path() + "/state1";
        argv.insert(argv.end(), {"-cert", dir.path() + "/state0/gateway-cert.pem", "-key",
                                 dir.path() + "/state0/gateway-key.pem"});
      }
      gw[i] = testing::Child(argv, {.stderrPath = err});
      // Polls the child's stderr log for up to 10 s. The address is the text between "listening on
      // " (13 characters) and the next space. A trailing space is required, so a half-written line
      // is not taken. On timeout addr[i] stays empty, which the check below catches.
      testing::WaitUntil(
          [&] {
            std::string text = testing::ReadFile(err);
            auto a = text.find("listening on ");
            if (a == std::string::npos || text.find(' ', a + 13) == std::string::npos) return false;
            addr[i] = text.substr(a + 13, text.find(' ', a + 13) - (a + 13));
            return true;
          },
          10s);
      if (addr[i].empty()) {
        state.SkipWithError("gateway did not start (build tolvex-gateway first)");
        return;
      }
    }
    // A separate Redis connection for the counters. Its own INFO calls are excluded by redisCalls.
    gateway::RedisClient stats(gateway::RedisClient::Options{redis.address()});
    // calls0 to calls1 brackets session setup, and calls2 to calls3 brackets the streaming window.
    uint64_t calls0 = redisCalls(stats);
    std::vector<std::shared_ptr<GatewayConn>> hostConns;
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < hosts; ++i) {
      // Hosts always dial node A. Viewers dial node B only when cross is set, so then every
      // picture passes between the nodes.
      auto h = NewGatewayConnFull(addr[0], "host", "bench-h" + std::to_string(i), "", "");
      auto v = NewGatewayConn(addr[cross ? 1 : 0], "client", "bench-v" + std::to_string(i));
      if (!h.ok() || !v.ok()) {
        state.SkipWithError("dial failed");
        return;
      }
      // The viewer asks to connect to its host. The host's message is read only after a good reply
      // to the viewer; otherwise a ready-made error stands in, so the code never blocks reading a
      // host that got nothing.
      Msg c;
      c.Type = "connect";
      c.Target = "bench-h" + std::to_string(i);
      (void)(*v)->WriteMsg(c);
      auto reply = (*v)->ReadMsg();
      auto hc = reply.ok() && reply->Type == "connect" ? (*h)->ReadMsg() : Result<Msg>(Error::New("no connect"));
      if (!reply.ok() || reply->Type != "connect" || !hc.ok()) {
        // On failure both gateway logs go to stderr before the case is skipped.
        std::string why = !reply.ok() ? reply.error().text() : reply->Type + " " + reply->Error;
        std::fprintf(stderr, "connect: %s\n%s\n%s\n", why.c_str(), testing::ReadFile(dir.path() + "/gw0.log").c_str(),
                     testing::ReadFile(dir.path() + "/gw1.log").c_str());
        state.SkipWithError("connect failed");
        return;
      }
      (*h)->SetSession(hc->SessionID);
      hostConns.push_back(*h);
      auto vw = std::make_unique<Viewer>();
      vw->conn = *v;
      viewers.push_back(std::move(vw));
    }
    uint64_t calls1 = redisCalls(stats);

    // Two threads per session. One sends pictures at 30 fps until stop is set. The other counts
    // "data" messages and exits only when ReadMsg fails.
    std::atomic<bool> stop{false};
    std::vector<std::jthread> threads;
    for (int i = 0; i < hosts; ++i) {
      threads.emplace_back([&, i] { bench::SendPicturesAt30Fps(*hostConns[i], jpeg, i, stop); });
      threads.emplace_back([&, i] {
        for (;;) {
          auto m = viewers[i]->conn->ReadMsg();
          if (!m.ok()) return;
          if (m->Type == "data") viewers[i]->frames.fetch_add(1);
        }
      });
    }
    // One second of warm-up, so start-up is outside the window. The first snapshot of CPU, frames
    // and Redis calls follows.
    std::this_thread::sleep_for(1s);
    double cpu1 = cpuSeconds(gw[0].pid()) + cpuSeconds(gw[1].pid());
    uint64_t frames1 = 0;
    for (auto& v : viewers) frames1 += v->frames.load();
    uint64_t calls2 = redisCalls(stats);
    auto t1 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    auto t2 = std::chrono::steady_clock::now();
    double cpu2 = cpuSeconds(gw[0].pid()) + cpuSeconds(gw[1].pid());
    uint64_t frames2 = 0;
    for (auto& v : viewers) frames2 += v->frames.load();
    uint64_t calls3 = redisCalls(stats);

    // Order matters: the readers are blocked in ReadMsg and only return once their connections are
    // closed. Joining before the Close calls would hang, and the gateways are stopped only after
    // every thread has ended.
    stop = true;
    for (auto& h : hostConns) (void)h->Close();
    for (auto& v : viewers) (void)v->conn->Close();
    for (auto& t : threads) t.join();
    for (auto& g : gw) g.Stop();

    double s = std::chrono::duration<double>(t2 - t1).count();
    double relayed = static_cast<double>(frames2 - frames1);
    // Example: 20 hosts at 30 fps over 10 s with a 102400-byte picture gives 6000 frames, 600 per
    // second, and 6000 × 102400 / 1048576 ≈ 586 MB, about 58.6 MB/s.
    double mb = relayed * static_cast<double>(jpeg.size()) / (1 << 20);
    state.SetIterationTime(s);
    state.counters["relayed_fps"] = relayed / s;
    state.counters["relayed_MBps"] = mb / s;
    state.counters["cpu_cores"] = (cpu2 - cpu1) / s;
    state.counters["cpu_ms_per_MB"] = mb > 0 ? (cpu2 - cpu1) * 1000 / mb : 0;
    // Setup calls per session. The window calls are then scaled to one minute per host; for
    // example, 1200 calls in 10 s with 20 hosts gives 1200 / 20 / (10/60) = 360.
    state.counters["redis_per_session"] = static_cast<double>(calls1 - calls0) / hosts;
    state.counters["redis_per_host_min"] = static_cast<double>(calls3 - calls2) / hosts / (s / 60);
    state.counters["redis_per_s"] = static_cast<double>(calls3 - calls2) / s;
  }
}
// A single iteration with manual time, so each case reports the length of its window and not the
// cluster's setup.
BENCHMARK(BM_ClusterRelay)
    ->ArgNames({"hosts", "cross"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
