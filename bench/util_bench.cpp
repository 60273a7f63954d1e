// SPDX-License-Identifier: Apache-2.0
// Costs of the util helpers on hot paths: base64 and SHA-256 of one 128 KiB file chunk,
// and starting one helper program (one xdotool run per pointer move on that back end).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

namespace {

std::string chunk() {
  std::string s(128 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_Base64Encode128K(benchmark::State& state) {
  std::string data = chunk();
  for (auto _ : state) benchmark::DoNotOptimize(tolvex::Base64Encode(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Base64Encode128K);

void BM_Base64Decode128K(benchmark::State& state) {
  std::string text = tolvex::Base64Encode(chunk());
  for (auto _ : state) benchmark::DoNotOptimize(tolvex::Base64Decode(text));
  state.SetBytesProcessed(state.iterations() * 128 * 1024);
}
BENCHMARK(BM_Base64Decode128K);

void BM_Sha256_128K(benchmark::State& state) {
  std::string data = chunk();
  tolvex::Sha256Hasher h;
  for (auto _ : state) h.Update(data);
  benchmark::DoNotOptimize(h.HexDigest());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256_128K);

// With a large heap, as in a running agent holding frame buffers.
void BM_RunProgramTrue(benchmark::State& state) {
  std::vector<std::string> ballast(state.range(0), std::string(1 << 20, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(tolvex::RunProgram("/bin/true", {}));
}
BENCHMARK(BM_RunProgramTrue)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
