// SPDX-License-Identifier: Apache-2.0
// How long a control message waits at the host's message loop while a viewer streams
// pointer moves at 60 Hz, and while it uploads a 1 GiB file. The probe is what a "pong",
// "close" or "connect" would meet: it is written to the link behind the traffic, and its
// time is taken from the write until the loop has handled it (an invalid "select_monitor",
// which the loop answers with a log line). Input goes to a private Xvfb through the
// controller's chosen back end (XTEST here; xdotool with --benchmark_filter=.*Xdotool).
// Counters: probe_p50_ms, probe_max_ms, probes.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "session/session_test_support.hpp"
#include "app/host_session.hpp"
#include "bench_main.hpp"
#include "capture/fake_display.hpp"
#include "support/child.hpp"
#include "input/xtest.hpp"
#include "transfer/file_transfer.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "support/xvfb.hpp"

namespace tolvex {
namespace {

using Steady = std::chrono::steady_clock;

// One host session on a fake desktop, its gateway end and a probe timer.
class Rig {
 public:
  explicit Rig(const std::string& inputBackend) {
    xvfb_.Export();
    if (inputBackend != "xtest") {
      std::filesystem::create_symlink("/usr/bin/" + inputBackend, bin_.path() + "/" + inputBackend);
    }
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin_.path().c_str(), 1);
    SetConfigPathForTesting(dir_.path() + "/config.json");
    Config cfg = DefaultConfig();
    cfg.UseTLS = false;
    cfg.DownloadPath = dir_.path() + "/dl";
    (void)cfg.Save();
    auto display = std::make_shared<FakeDisplay>();
    display->AddDisplay({0, 0, 64, 48});
    auto [end, conn] = testing::FakeGatewayEnd::Pair("host", "h1");
    gw_ = std::move(end);
    prevSink_ = log::SetSink([this](const std::string& line) {
      if (line.find("[MONITOR] Geçersiz ekran index: 99") != std::string::npos) {
        handled_.store(Steady::now().time_since_epoch().count());
      } else if (line.find("Bağlantı bekleniyor...") != std::string::npos) {
        ready_.store(true);
      }
    });
    app::HostEnv env;
    env.newDisplay = [display] { return display; };
    if (inputBackend != "xtest") {
      env.input.openXTest = []() -> Result<std::unique_ptr<XTestInjector>> { return Error::New("off"); };
    }
    env.input.warningOut = [](std::string_view) {};
    env.hostname = [] { return std::string("bench"); };
    env.dial = [conn = conn](const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&, TLSOptions) -> Result<DialResult> {
      return DialResult{conn, std::nullopt};
    };
    host_ = std::jthread([env = std::move(env)]() mutable {
      app::runHostWithEnv("h1", "gw:1", 10, 50, 1.0, false, std::move(env));
    });
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Rig() {
    gw_->Close();
    host_.join();
    log::SetSink(prevSink_);
    SetConfigPathForTesting("");
    setenv("PATH", oldPath_.c_str(), 1);
  }

  void Write(const Msg& m) {
    std::lock_guard<std::mutex> lk(writeMu_);
    (void)gw_->Write(m);
  }

  // Writes a probe behind whatever is in flight and returns how long the loop took to
  // handle it, in milliseconds.
  double Probe() {
    Msg m;
    m.Type = "select_monitor";
    m.MonitorIndex = 99;
    handled_.store(0);
    auto sent = Steady::now();
    Write(m);
    while (handled_.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return std::chrono::duration<double, std::milli>(Steady::time_point(Steady::duration(handled_.load())) - sent)
        .count();
  }

  std::string downloads() const { return dir_.path() + "/dl"; }

 private:
  testing::Xvfb xvfb_{1920, 1080};
  testing::TempDir bin_, dir_;
  std::string oldPath_;
  log::Sink prevSink_;
  std::unique_ptr<testing::FakeGatewayEnd> gw_;
  std::mutex writeMu_;
  std::atomic<Steady::rep> handled_{0};
  std::atomic<bool> ready_{false};
  std::jthread host_;
};

void report(benchmark::State& state, std::vector<double> probes) {
  std::sort(probes.begin(), probes.end());
  state.counters["probe_p50_ms"] = probes.empty() ? -1 : probes[probes.size() / 2];
  state.counters["probe_max_ms"] = probes.empty() ? -1 : probes.back();
  state.counters["probes"] = static_cast<double>(probes.size());
}

// 4 s of pointer moves at 60 Hz, with a probe every 100 ms.
void MoveStream(benchmark::State& state, const std::string& backend) {
  for (auto _ : state) {
    Rig rig(backend);
    std::atomic<bool> done{false};
    std::jthread viewer([&] {
      DataFrame df;
      df.Type = FrameTypeMouse;
      Msg m;
      m.Type = "data";
      auto start = Steady::now();
      for (int i = 0; i < 240; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * i);
        df.MouseX = 10 + i % 1000;
        df.MouseY = 10 + i % 700;
        m.PayloadB64 = EncodeDataFrame(df).value();
        rig.Write(m);
      }
      done.store(true);
    });
    std::vector<double> probes;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      probes.push_back(rig.Probe());
    }
    viewer.join();
    report(state, probes);
  }
}

// A 1 GiB upload in 128 KiB chunks with a probe every 64 chunks and one right after
// "file_end" (where the file's hash used to be computed on the loop).
void Upload(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig("xtest");
    const int64_t chunks = 8192;
    std::string chunk(ChunkSize, 'u');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    Sha256Hasher h;
    for (int64_t i = 0; i < chunks; ++i) h.Update(chunk);
    std::string hash = h.HexDigest();
    Msg start;
    start.Type = "file_start";
    start.FileID = "big";
    start.FileName = "big.bin";
    start.FileSize = chunks * ChunkSize;
    start.FileHash = hash;
    start.ChunkTotal = chunks;
    rig.Write(start);
    Msg cm;
    cm.Type = "file_chunk";
    cm.FileID = "big";
    cm.ChunkTotal = chunks;
    cm.ChunkData = Base64Encode(chunk);
    std::vector<double> probes;
    for (int64_t i = 0; i < chunks; ++i) {
      cm.ChunkIndex = i;
      rig.Write(cm);
      if (i % 64 == 63) probes.push_back(rig.Probe());
    }
    Msg end;
    end.Type = "file_end";
    end.FileID = "big";
    end.FileHash = hash;
    rig.Write(end);
    double atEnd = rig.Probe();
    probes.push_back(atEnd);
    state.counters["probe_after_end_ms"] = atEnd;
    report(state, probes);
    std::filesystem::remove_all(rig.downloads());
  }
}

void BM_LoopDuringMovesXTest(benchmark::State& s) { MoveStream(s, "xtest"); }
void BM_LoopDuringMovesXdotool(benchmark::State& s) { MoveStream(s, "xdotool"); }
void BM_LoopDuringUpload(benchmark::State& s) { Upload(s); }
BENCHMARK(BM_LoopDuringMovesXTest)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LoopDuringMovesXdotool)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LoopDuringUpload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvex

TOLVEX_BENCHMARK_MAIN()
