// SPDX-License-Identifier: Apache-2.0
// File transfer figures:
//   BM_SendReceiveLoopback   a file sent with SendFile and received by the handlers over a real
//                            TCP loopback link; MiB/s of file data and its share of the pacing
//                            ceiling (128 KiB per 5 ms = 25 MiB/s).
//   BM_ReceiverPeakMemory    the receiving handlers fed a 1 GiB file chunk by chunk (no pacing);
//                            the process's peak resident memory growth while doing it.
//   BM_CalculateFileHash     SHA-256 of a file through calculateFileHash, MB/s.
// Sizes can be lowered for a quick run: TOLVEX_BENCH_SEND_MIB, TOLVEX_BENCH_RECV_MIB.
#include "bench_main.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "support/child.hpp"
#include "transfer/file_transfer.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"

using namespace tolvex;

namespace {

// Returns the variable's number when the variable is set and non-empty, otherwise def; atoll gives
// 0 for text that is not a number. Callers shift the result left by 20 to get bytes, e.g. 256
// gives 268,435,456.
int64_t envMiB(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

// The fixed seed 42 makes every call return the same bytes. They are filled 8 at a time, so the
// last n % 8 bytes stay zero; for n = 12, bytes 8 to 11 are zero.
std::string randomBlock(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t r = rng();
    std::memcpy(&s[i], &r, 8);
  }
  return s;
}

// Writes the same 1 MiB block repeatedly, trimming the last write to what is left: 2.5 MiB becomes
// writes of 1, 1 and 0.5 MiB.
void writeRandomFile(const std::string& path, int64_t bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string block = randomBlock(1 << 20);
  for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(block.size())) {
    f.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
  }
}

// A connected TCP pair on 127.0.0.1.
std::pair<int, int> tcpPair() {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel choose one; getsockname writes it into a, so the
  // connect below reuses the same struct.
  socklen_t len = sizeof a;
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ls);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// Returns the number on the first /proc/self/status line that starts with key (these are kB
// values), or -1 when no line matches. atol skips the spaces after the key.
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

void BM_SendReceiveLoopback(benchmark::State& state) {
  int64_t bytes = envMiB("TOLVEX_BENCH_SEND_MIB", 256) << 20;
  testing::TempDir src, inbox;
  std::string path = src.path() + "/payload.bin";
  writeRandomFile(path, bytes);
  // Each iteration creates fresh sockets, links and managers, so no transfer state carries over
  // between runs.
  for (auto _ : state) {
    auto [a, b] = tcpPair();
    auto senderLink = std::make_shared<GatewayConn>(NewSocketStream(a), "client", "c");
    auto receiverLink = std::make_shared<GatewayConn>(NewSocketStream(b), "host", "h");
    auto sender = NewFileTransferManager(src.path(), nullptr);
    auto receiver = NewFileTransferManager(inbox.path(), nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error result;
    // Dispatches the three file message types to the receiver. On file_end it publishes the result
    // under mu and wakes the waiter. The thread exits only when ReadMsg fails, i.e. after
    // receiverLink->Close().
    std::jthread loop([&] {
      for (;;) {
        auto m = receiverLink->ReadMsg();
        if (!m.ok()) return;
        if (m->Type == "file_start") {
          (void)receiver->HandleFileStart(m->SessionID, *m);
        } else if (m->Type == "file_chunk") {
          (void)receiver->HandleFileChunk(m->SessionID, *m);
        } else if (m->Type == "file_end") {
          auto r = receiver->HandleFileEnd(m->SessionID, *m);
          std::lock_guard<std::mutex> lk(mu);
          result = r.err;
          done = true;
          cv.notify_all();
        }
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = sender->SendFile(senderLink, path, "s");
    // dataSecs runs from SendFile's return to the handled file_end, while secs covers the whole
    // call.
    auto tStarted = std::chrono::steady_clock::now();
    {
      std::unique_lock<std::mutex> lk(mu);
      // The predicate covers a file_end that was handled before this wait began, as well as
      // spurious wakeups.
      cv.wait(lk, [&] { return done; });
    }
    auto t1 = std::chrono::steady_clock::now();
    (void)receiverLink->Close();
    loop.join();
    if (!r.err.ok() || !result.ok()) state.SkipWithError("transfer failed");
    double secs = std::chrono::duration<double>(t1 - t0).count();
    double dataSecs = std::chrono::duration<double>(t1 - tStarted).count();
    // With UseManualTime, this t0-to-t1 span is the reported time.
    state.SetIterationTime(secs);
    double mib = static_cast<double>(bytes) / (1 << 20);
    state.counters["MiB_per_s"] = mib / secs;
    state.counters["MiB_per_s_after_start"] = mib / dataSecs;
    // The ceiling is ChunkSize in MiB per 0.005 s; at 128 KiB, 0.125 / 0.005 = 25 MiB/s, so 20
    // MiB/s after start reports 80.
    state.counters["share_of_ceiling_pct"] = 100.0 * (mib / dataSecs) / (static_cast<double>(ChunkSize) / (1 << 20) / 0.005);
    ::unlink((inbox.path() + "/payload.bin").c_str());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SendReceiveLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReceiverPeakMemory(benchmark::State& state) {
  int64_t bytes = envMiB("TOLVEX_BENCH_RECV_MIB", 1024) << 20;
  testing::TempDir inbox;
  std::string chunk = randomBlock(static_cast<size_t>(ChunkSize));
  std::string chunkB64 = Base64Encode(chunk);
  // Integer division: with 1024 MiB and 128 KiB chunks this gives 8192, and any remainder is not
  // sent.
  int64_t chunks = bytes / ChunkSize;
  // Hash of the whole file: the same chunk repeated.
  Sha256Hasher h;
  // Hashes the same chunk repeated as many times as it will be fed, so this hash matches the file
  // the receiver assembles.
  for (int64_t i = 0; i < chunks; ++i) h.Update(chunk);
  std::string hash = h.HexDigest();
  for (auto _ : state) {
    auto receiver = NewFileTransferManager(inbox.path(), nullptr);
    // Reset the peak to the current resident size, then measure the growth.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Read right after the peak reset, so VmHWM minus this value is growth during the transfer
    // alone.
    long before = statusKiB("VmRSS:");
    Msg start;
    start.FileID = "big";
    start.FileName = "big.bin";
    start.FileSize = bytes;
    start.FileHash = hash;
    start.ChunkTotal = chunks;
    auto t = receiver->HandleFileStart("s", start);
    Msg m;
    m.FileID = "big";
    m.ChunkTotal = chunks;
    // One base64 chunk is reused for every index. No pacing is applied, so memory growth reflects
    // only the handlers' buffering.
    for (int64_t i = 0; i < chunks; ++i) {
      m.ChunkIndex = i;
      m.ChunkData = chunkB64;
      if (!receiver->HandleFileChunk("s", m).ok()) state.SkipWithError("chunk refused");
    }
    Msg end;
    end.FileID = "big";
    end.FileHash = hash;
    auto r = receiver->HandleFileEnd("s", end);
    if (!r.err.ok()) state.SkipWithError("end refused");
    // Both values are in KiB; dividing by 1024 reports MiB.
    long peak = statusKiB("VmHWM:");
    state.counters["rss_before_MiB"] = before / 1024.0;
    state.counters["peak_growth_MiB"] = (peak - before) / 1024.0;
    ::unlink((inbox.path() + "/big.bin").c_str());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ReceiverPeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

// The work one chunk costs on each side, outside the pause: base64 and JSON on the way out,
// JSON and base64 on the way in.
void BM_ChunkEncode(benchmark::State& state) {
  std::string chunk = randomBlock(static_cast<size_t>(ChunkSize));
  for (auto _ : state) {
    Msg m;
    m.Type = "file_chunk";
    m.SessionID = "s";
    m.FileID = "0123456789abcdef";
    m.ChunkIndex = 7;
    m.ChunkTotal = 100;
    // Base64Encode is inside the loop, so the timed work is encoding plus framing.
    m.ChunkData = Base64Encode(chunk);
    benchmark::DoNotOptimize(EncodeMsgFrame(m));
  }
  state.SetBytesProcessed(state.iterations() * ChunkSize);
}
BENCHMARK(BM_ChunkEncode)->Unit(benchmark::kMicrosecond);

void BM_ChunkDecode(benchmark::State& state) {
  Msg m;
  m.Type = "file_chunk";
  m.FileID = "0123456789abcdef";
  m.ChunkData = Base64Encode(randomBlock(static_cast<size_t>(ChunkSize)));
  // The JSON is built once, without framing, so the loop times DecodeMsgJSON and Base64Decode
  // only.
  std::string json = EncodeMsgJSON(m);
  for (auto _ : state) {
    auto d = DecodeMsgJSON(json);
    benchmark::DoNotOptimize(Base64Decode(d->ChunkData));
  }
  state.SetBytesProcessed(state.iterations() * ChunkSize);
}
BENCHMARK(BM_ChunkDecode)->Unit(benchmark::kMicrosecond);

void BM_CalculateFileHash(benchmark::State& state) {
  testing::TempDir dir;
  std::string path = dir.path() + "/h.bin";
  int64_t bytes = 256LL << 20;
  // The 256 MiB file is written once, outside the loop; each iteration hashes the whole file.
  writeRandomFile(path, bytes);
  for (auto _ : state) {
    auto h = calculateFileHash(path);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
// The 2 s minimum gives several whole-file passes at typical hashing speeds.
BENCHMARK(BM_CalculateFileHash)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

TOLVEX_BENCHMARK_MAIN()
