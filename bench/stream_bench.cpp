// SPDX-License-Identifier: Apache-2.0
// End-to-end stream figures: a real host agent on a 1920x1080 Xvfb streams through the
// development gateway on loopback to a viewer built on GatewayConn in this process.
//
// Moving mode: the root window changes colour about every 150 ms (xsetroot); each change is
// a latency probe, timed from just before xsetroot starts until the viewer holds a decoded
// frame whose centre shows the new colour. Reported: frames per second delivered, host CPU
// per delivered frame, latency median and 95th percentile, host peak RSS.
// Still mode (--still): nothing changes; reported: host CPU per second while idle.
//
// With --console the console (no argument, its config.json defaults: 30 fps, quality 70,
// tile-change mode) serves the viewer instead, and the time from its start to "Bağlandı" is
// reported too.
//
// Usage: stream_bench [--seconds N] [--still] [--console] [host options such as -scale 0.5 -delta]
// A whole-process measurement, so it has its own main rather than Google Benchmark loops.
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "config/config.hpp"
#include "protocol/gateway_conn.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tt = tolvex::testing;

namespace {

int freePort() {
  for (int p = 27070; p < 28000; ++p) {
    auto r = tolvex::NewGatewayConn("127.0.0.1:" + std::to_string(p), "client", "probe");
    if (!r.ok()) return p;  // nothing answers there
  }
  return 27999;
}

// utime + stime of a process in seconds.
double cpuSeconds(pid_t pid) {
  std::string s = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(s.substr(rp + 2));
  std::string f;
  long long v[16] = {};
  for (int i = 0; i < 13 && in >> f; ++i) {
    if (i >= 11) v[i] = std::stoll(f);
  }
  return static_cast<double>(v[11] + v[12]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string peakRss(pid_t pid) {
  std::istringstream in(tt::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

// Centre pixel (R, G, B) of a JPEG, or -1s.
std::array<int, 3> centre(tjhandle h, const std::string& jpeg) {
  int w = 0, hh = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, src, jpeg.size(), &w, &hh, &sub, &cs) != 0) return {-1, -1, -1};
  std::vector<unsigned char> px(static_cast<size_t>(w) * hh * 3);
  if (tjDecompress2(h, src, jpeg.size(), px.data(), w, 0, hh, TJPF_RGB, 0) != 0) return {-1, -1, -1};
  size_t i = (static_cast<size_t>(hh / 2) * w + w / 2) * 3;
  return {px[i], px[i + 1], px[i + 2]};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15;
  bool still = false;
  bool console = false;
  std::vector<std::string> hostExtra;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::stoi(argv[++i]);
    else if (a == "--still") still = true;
    else if (a == "--console") console = true;
    else hostExtra.push_back(a);
  }

  tt::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  // Some detail beside the probed centre: a ticking clock (moving mode only).
  tt::Child clock;
  if (!still) {
    tt::Child::Options co;
    co.env["DISPLAY"] = x.display();
    co.stderrPath = "/dev/null";
    clock = tt::Child({"xclock", "-update", "1", "-geometry", "500x500+40+40"}, co);
  }
  tt::TempDir dir;
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  tt::Child::Options go;
  go.stderrPath = dir.path() + "/gw.log";
  tt::Child gw({TOLVEX_BINARY_DIR "/gateway/tolvex-gateway", "-listen", addr, "-state", dir.path() + "/state",
                "-allow-passwordless-viewers", "-allow-passwordless-hosts"},
               go);
  if (!tt::WaitUntil([&] { return tt::ReadFile(dir.path() + "/gw.log").find("listening") != std::string::npos; },
                     15s)) {
    std::fprintf(stderr, "gateway did not start\n");
    return 1;
  }

  // The host from a folder of its own (config.json beside it: TLS with trust on first use).
  std::filesystem::create_directories(dir.path() + "/bin");
  std::filesystem::create_directories(dir.path() + "/home/Downloads");
  std::string exe = dir.path() + "/bin/tolvex-remote";
  std::filesystem::copy_file(TOLVEX_BINARY_DIR "/src/app/tolvex-remote", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  std::vector<std::string> hargv = {exe, "-mode", "host", "-name", "bench-host", "-gateway", addr};
  hargv.insert(hargv.end(), hostExtra.begin(), hostExtra.end());
  if (console) {
    // The console's settings come from its config.json: the defaults, plain TCP to our gateway.
    tolvex::SetConfigPathForTesting(dir.path() + "/bin/config.json");
    tolvex::Config cfg = tolvex::DefaultConfig();
    cfg.Gateway = addr;
    cfg.HostID = "bench-host";
    cfg.UseTLS = false;
    (void)cfg.Save();
    tolvex::SetConfigPathForTesting("");
    hargv = {exe};
  }
  tt::Child::Options ho;
  ho.env["HOME"] = dir.path() + "/home";
  ho.env["DISPLAY"] = x.display();
  ho.stdoutPath = "/dev/null";
  ho.stderrPath = dir.path() + "/host.log";
  auto started = Clock::now();
  tt::Child host(hargv, ho);
  const char* ready = console ? "Bağlandı" : "Bağlantı bekleniyor";
  if (!tt::WaitUntil([&] { return tt::ReadFile(dir.path() + "/host.log").find(ready) != std::string::npos; }, 20s)) {
    std::fprintf(stderr, "host did not register:\n%s\n", tt::ReadFile(dir.path() + "/host.log").c_str());
    return 1;
  }
  double readyMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  auto gc = tolvex::NewGatewayConn(addr, "client", "bench-viewer");
  if (!gc.ok()) return 1;
  tolvex::Msg req;
  req.Type = "connect";
  req.Target = "bench-host";
  (void)(*gc)->WriteMsg(req);

  std::mutex mu;
  std::array<int, 3> wanted = {-1, -1, -1};
  Clock::time_point probeStart;
  bool probeOpen = false;
  std::vector<double> latenciesMs;
  std::atomic<long long> frames{0};
  std::atomic<bool> done{false};

  std::jthread reader([&] {
    tjhandle h = tjInitDecompress();
    while (!done.load()) {
      auto m = (*gc)->ReadMsg();
      if (!m.ok()) break;
      if (m->Type != "data") continue;
      auto df = tolvex::DecodeDataFrame(m->PayloadB64);
      if (!df.ok() || df->Type != tolvex::FrameTypeScreen) continue;
      ++frames;
      if (still) continue;
      auto c = centre(h, df->Data);
      std::lock_guard<std::mutex> lk(mu);
      if (probeOpen && std::abs(c[0] - wanted[0]) < 24 && std::abs(c[1] - wanted[1]) < 24 &&
          std::abs(c[2] - wanted[2]) < 24) {
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - probeStart).count());
        probeOpen = false;
      }
    }
    tjDestroy(h);
  });

  // Let the first frames through, then measure.
  tt::WaitUntil([&] { return frames.load() > 0; }, 10s);
  std::this_thread::sleep_for(1s);
  long long f0 = frames.load();
  double c0 = cpuSeconds(host.pid());
  auto t0 = Clock::now();
  const int colours[][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}};
  int k = 0;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    if (still) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    const int* c = colours[k++ % 4];
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c[0], c[1], c[2]);
    {
      std::lock_guard<std::mutex> lk(mu);
      wanted = {c[0], c[1], c[2]};
      probeStart = Clock::now();
      probeOpen = true;
    }
    x.Run({"xsetroot", "-solid", hex});
    // Wait for this probe (at most 2 s) and a little more, so changes keep the screen moving.
    tt::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lk(mu);
          return !probeOpen;
        },
        2s);
    std::this_thread::sleep_for(100ms);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  long long delivered = frames.load() - f0;
  double cpu = cpuSeconds(host.pid()) - c0;
  std::string rss = peakRss(host.pid());
  done.store(true);
  (void)(*gc)->Close();
  reader.join();

  std::string opts;
  for (auto& o : hostExtra) opts += o + " ";
  std::printf("options: %s%s%s\n", console ? "console defaults " : "", opts.c_str(),
              still ? "(still screen)" : "(moving screen)");
  std::printf("start to %s: %.0f ms\n", ready, readyMs);
  std::printf("frames delivered: %lld in %.1f s = %.1f fps\n", delivered, elapsed, delivered / elapsed);
  std::printf("host CPU: %.2f s = %.1f%% of a core; %.2f ms per delivered frame\n", cpu, 100 * cpu / elapsed,
              delivered ? 1000 * cpu / delivered : 0.0);
  if (!still) {
    std::sort(latenciesMs.begin(), latenciesMs.end());
    if (!latenciesMs.empty()) {
      double med = latenciesMs[latenciesMs.size() / 2];
      double p95 = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 95 / 100)];
      std::printf("latency change->viewer: median %.0f ms, p95 %.0f ms (%zu probes)\n", med, p95, latenciesMs.size());
    }
  }
  std::printf("host peak RSS:%s\n", rss.c_str());
  host.Signal(SIGKILL);
  return 0;
}
