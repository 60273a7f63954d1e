// SPDX-License-Identifier: Apache-2.0
// Load on the gateway relay: N hosts stream 100 KB JPEG frames at 30 fps, each to its own
// viewer, through the real tolvex-gateway process on loopback. Reports relayed frames per
// second, the gateway's CPU time per relayed MB of JPEG, its peak and final memory, and the
// lowest per-viewer rate. The "stalled" variant has one viewer that never reads: the
// gateway's memory must stay flat and the other viewers keep their rate.
//
// Build tolvex-gateway first (same build folder). Run:
//   build/<dir>/bench/gateway_load_bench                     (20 s per case)
//   GATEWAY_LOAD_SECONDS=5 build/<dir>/bench/gateway_load_bench --benchmark_filter=Load
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "hub.hpp"
#include "jpeg_size.hpp"
#include "out_queue.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "paced_host.hpp"
#include "support/child.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/gateway_conn.hpp"

namespace {

using namespace tolvex;
using namespace std::chrono_literals;

// 100 KiB, the size each picture is padded to.
constexpr size_t kFrameBytes = 100 * 1024;

// A 640x400 JPEG at quality 90, padded with zero bytes up to kFrameBytes. A picture that is
// already larger is kept as it is.
std::string frameJpeg() {
  std::string jpeg = gateway::testing::MakeJpeg(640, 400, 90);
  if (jpeg.size() < kFrameBytes) jpeg += std::string(kFrameBytes - jpeg.size(), '\0');
  return jpeg;
}

// One reading of the gateway process: CPU seconds so far (user plus system), current resident
// memory and its high-water mark, both in MiB.
struct ProcSample {
  double cpuSeconds = 0;
  double rssMb = 0;
  double hwmMb = 0;
};

// Any field that cannot be read stays 0.
ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name in /proc/<pid>/stat may itself contain spaces or ')', so the split starts two
  // characters past the last ')', skipping the ") " separator. The tick counts are divided by
  // _SC_CLK_TCK to give seconds.
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // After the name: state is field 3, utime 14, stime 15 (1-based in the whole line).
    if (f.size() > 12) s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Both lines are in kB, so dividing by 1024 gives MiB.
    if (line.rfind("VmRSS:", 0) == 0) s.rssMb = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) s.hwmMb = std::stod(line.substr(6)) / 1024;
  }
  return s;
}

// Connects to an "ip:port" string split at its last colon, with no source binding. Returns -1 when
// connect fails.
int dialRaw(const std::string& addr) {
  auto colon = addr.rfind(':');
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A viewer that reads whole frames without decoding them, so the load generator does not
// become the bottleneck; every 300th picture is decoded and checked.
struct Viewer {
  // frames is incremented by the reader thread and read by the main thread for the rates. bad is
  // set when a checked picture is wrong.
  std::unique_ptr<Stream> stream;
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> bad{false};
};

// The arguments are the number of host-viewer pairs and whether viewer 0 never reads.
// GATEWAY_LOAD_SECONDS sets the measured window, 20 s by default; a non-numeric value gives 0 s.
void BM_GatewayLoad(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  const bool stalled = state.range(1) != 0;
  const char* secs = std::getenv("GATEWAY_LOAD_SECONDS");
  const auto duration = std::chrono::seconds(secs ? std::atoi(secs) : 20);
  const std::string jpeg = frameJpeg();

  for (auto _ : state) {
    testing::TempDir dir;
    std::string err = dir.path() + "/gateway.log";
    testing::Child gw({TOLVEX_BINARY_DIR "/gateway/tolvex-gateway", "-listen", "127.0.0.1:0", "-state",
                       dir.path() + "/state", "-allow-passwordless-viewers", "-allow-passwordless-hosts",
                       "-threads", "2"},
                      {.env = {}, .stdoutPath = "", .stderrPath = err});
    // addr is the text after "listening on " up to the next space, or to the end of the log when
    // no space follows yet. It is still empty after 10 s only when the gateway did not start.
    std::string addr;
    testing::WaitUntil(
        [&] {
          std::string text = testing::ReadFile(err);
          auto a = text.find("listening on ");
          if (a == std::string::npos) return false;
          addr = text.substr(a + 13, text.find(' ', a + 13) - (a + 13));
          return true;
        },
        10s);
    if (addr.empty()) {
      state.SkipWithError("gateway did not start (build tolvex-gateway first)");
      return;
    }

    std::vector<std::shared_ptr<GatewayConn>> hostConns;
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < hosts; ++i) {
      // Each pair is set up in order: the host connects through GatewayConn, then the viewer sends
      // its hello, reads the reply and asks to connect to the host. The host's next message
      // carries the session ID it uses for its pictures, so that read must come after the viewer's
      // connect.
      auto h = NewGatewayConnFull(addr, "host", "load-h" + std::to_string(i), "", "");
      int fd = dialRaw(addr);
      if (!h.ok() || fd < 0) {
        state.SkipWithError("dial failed");
        return;
      }
      auto v = std::make_unique<Viewer>();
      v->stream = NewSocketStream(fd);
      Msg m;
      m.Type = "hello";
      m.Role = "client";
      m.ID = "load-v" + std::to_string(i);
      (void)writeMsg(*v->stream, m);
      (void)readMsg(*v->stream);
      Msg c;
      c.Type = "connect";
      c.Target = "load-h" + std::to_string(i);
      (void)writeMsg(*v->stream, c);
      auto reply = readMsg(*v->stream);
      auto hc = (*h)->ReadMsg();
      // Any failed step ends the whole run, since every pair is needed for the measurement.
      if (!reply.ok() || reply->Type != "connect" || !hc.ok()) {
        state.SkipWithError("connect failed");
        return;
      }
      (*h)->SetSession(hc->SessionID);
      hostConns.push_back(*h);
      viewers.push_back(std::move(v));
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < hosts; ++i) {
      // One sender thread per host; all of them share stop and the sent counter.
      threads.emplace_back([&, i] { bench::SendPicturesAt30Fps(*hostConns[i], jpeg, i, stop, &sent); });
      if (stalled && i == 0) continue;  // this viewer never reads
      threads.emplace_back([&, i] {
        Viewer& v = *viewers[i];
        std::string payload;
        for (;;) {
          // Frames are read as a header plus a payload of the header's length, without decoding,
          // so the reader keeps up. A failed read, such as when the stream is closed at shutdown,
          // ends the thread.
          auto h = readHeader(*v.stream);
          if (!h.ok()) return;
          payload.resize(h->length);
          if (!readFull(*v.stream, reinterpret_cast<uint8_t*>(payload.data()), payload.size()).ok()) return;
          uint64_t n = v.frames.fetch_add(1) + 1;
          // n % 300 == 1 checks the 1st, 301st, 601st and later pictures. The JSON is decoded,
          // then its base64 data frame, and the picture must match the sent size and a width of
          // 640. When the JSON does not decode, df holds an error, so the picture counts as bad.
          if (n % 300 == 1) {
            auto m = DecodeMsgJSON(payload);
            auto df = m.ok() ? DecodeDataFrame(m->PayloadB64) : Result<DataFrame>(Error::New("x"));
            if (!df.ok() || df->Data.size() != jpeg.size() || df->Width != 640) v.bad = true;
          }
        }
      });
    }

    auto start = std::chrono::steady_clock::now();
    ProcSample s0 = sample(gw.pid());
    std::vector<uint64_t> at_start(hosts);
    // Warm-up second, then the measured window.
    std::this_thread::sleep_for(1s);
    // s1 and the per-viewer counts taken after the warm-up second are the baselines, so earlier
    // frames are left out of every rate.
    ProcSample s1 = sample(gw.pid());
    for (int i = 0; i < hosts; ++i) at_start[i] = viewers[i]->frames.load();
    uint64_t sentStart = sent.load();
    auto t1 = std::chrono::steady_clock::now();
    double rssEarly = 0, rss_mid = 0;
    // sleep_until on fixed one-second ticks keeps the sampling from drifting. The sample for t ==
    // t1 + 2s is taken after sleeping to t1 + 3s. With the 20 s default, the mid sample at t1 +
    // 10s is read at t1 + 11s.
    for (auto t = t1; t < t1 + duration; t += 1s) {
      std::this_thread::sleep_until(t + 1s);
      if (t == t1 + 2s) rssEarly = sample(gw.pid()).rssMb;
      if (t == t1 + duration / 2) rss_mid = sample(gw.pid()).rssMb;
    }
    auto t2 = std::chrono::steady_clock::now();
    ProcSample s2 = sample(gw.pid());
    uint64_t relayed = 0;
    double minRate = 1e9;
    bool bad = false;
    // Measured from t1 to t2, so the time spent taking the last samples counts too.
    double secsMeasured = std::chrono::duration<double>(t2 - t1).count();
    // The stalled viewer 0 is left out of the relayed total and the lowest rate. minRate stays 1e9
    // when no viewer is counted.
    for (int i = 0; i < hosts; ++i) {
      if (stalled && i == 0) continue;
      uint64_t n = viewers[i]->frames.load() - at_start[i];
      relayed += n;
      minRate = std::min(minRate, n / secsMeasured);
      bad = bad || viewers[i]->bad.load();
    }
    uint64_t sentN = sent.load() - sentStart;

    // Closing the connections unblocks reader threads waiting in reads, so the joins can finish.
    // The gateway is stopped only after that.
    stop = true;
    for (auto& h : hostConns) (void)h->Close();
    for (auto& v : viewers) (void)v->stream->Close();
    for (auto& t : threads) t.join();
    gw.Stop();
    (void)start;
    (void)s0;

    // Counts the JPEG bytes as sent, not the encoded bytes the gateway writes, so cpu_ms_per_MB is
    // per MB of picture.
    double relayedMb = relayed * static_cast<double>(jpeg.size()) / (1 << 20);
    // With UseManualTime, the reported time is the measured window, leaving out set-up and
    // shutdown.
    state.SetIterationTime(secsMeasured);
    state.counters["sent_fps"] = sentN / secsMeasured;
    state.counters["relayed_fps"] = relayed / secsMeasured;
    state.counters["relayed_MBps"] = relayedMb / secsMeasured;
    state.counters["min_viewer_fps"] = minRate;
    state.counters["cpu_ms_per_MB"] = relayedMb > 0 ? (s2.cpuSeconds - s1.cpuSeconds) * 1000 / relayedMb : 0;
    state.counters["cpu_cores"] = (s2.cpuSeconds - s1.cpuSeconds) / secsMeasured;
    state.counters["peak_rss_MB"] = s2.hwmMb;
    state.counters["rss_2s_MB"] = rssEarly;
    state.counters["rss_mid_MB"] = rss_mid;
    state.counters["rss_end_MB"] = s2.rssMb;
    // The counters are set first, so they are still reported when the run is marked failed.
    if (bad) state.SkipWithError("a viewer got a wrong picture");
  }
}
BENCHMARK(BM_GatewayLoad)
    ->ArgNames({"hosts", "stalled"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The gateway's own work per picture: SOF parse and the double base64 of the data message.
void BM_ScreenToDataMessage(benchmark::State& state) {
  const std::string jpeg = frameJpeg();
  for (auto _ : state) {
    auto size = gateway::ParseJpegSize(jpeg);
    std::string msg = gateway::Hub::ScreenDataMessage("0123456789abcdef0123456789abcdef", jpeg, size->width,
                                                      size->height, 1741338331123);
    benchmark::DoNotOptimize(msg);
  }
  // Throughput counts the raw JPEG bytes of each iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(jpeg.size()));
}
BENCHMARK(BM_ScreenToDataMessage);

// A link's queue work per picture: the link is in `sessions` sessions, each already holding
// its bound of pictures, so every new picture drops the oldest of its session.
void BM_OutQueuePicture(benchmark::State& state) {
  // Each session is opened with a kOpen entry that is popped at once, so before timing starts the
  // queue is empty but knows every session.
  const auto sessions = static_cast<size_t>(state.range(0));
  gateway::OutQueue q(gateway::OutQueue::Limits{});
  auto open = std::make_shared<const std::string>("{}");
  auto picture = std::make_shared<const std::string>(kFrameBytes, 'x');
  std::vector<std::string> ids;
  for (size_t i = 0; i < sessions; ++i) {
    // IDs are "session-<i>" followed by 24 zeros.
    ids.push_back("session-" + std::to_string(i) + std::string(24, '0'));
    q.Push({open, ids.back(), false, gateway::OutFrame::SessionOp::kOpen});
    q.Pop();
  }
  size_t n = 0;
  for (auto _ : state) {
    // Pictures go to the sessions round robin, using n++ % sessions.
    auto r = q.Push({picture, ids[n++ % sessions], true});
    benchmark::DoNotOptimize(r);
  }
  // droppedScreens() reports the queue's count of dropped pictures for the whole run.
  state.counters["dropped"] = static_cast<double>(q.droppedScreens());
}
BENCHMARK(BM_OutQueuePicture)->ArgName("sessions")->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
