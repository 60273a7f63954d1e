// SPDX-License-Identifier: Apache-2.0
// The host's cost for sound: Opus encoding of one 10 ms frame (48 kHz stereo, 64 kbit/s) of
// a tone and of silence. A frame's time divided by 10 ms is the share of a core the
// encoder takes while the desktop plays.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/audio_test_support.hpp"
#include "audio/opus_codec.hpp"
#include "bench_main.hpp"

namespace {

using tolvex::audio::OpusPacketEncoder;

void encodeLoop(benchmark::State& state, double level) {
  auto enc = OpusPacketEncoder::New(10, 64000);
  if (!enc.ok()) {
    state.SkipWithError("no encoder");
    return;
  }
  const int n = (*enc)->frameSamples();
  std::vector<std::vector<int16_t>> frames;
  for (int i = 0; i < 100; ++i) frames.push_back(tolvex::audio::testing::SineFrame(n, int64_t{i} * n, 440, level));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto p = (*enc)->Encode(frames[i++ % frames.size()]);
    bytes += p.ok() ? p->size() : 0;
    benchmark::DoNotOptimize(p);
  }
  state.counters["packet_bytes"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

void BM_OpusEncode10msTone(benchmark::State& state) { encodeLoop(state, 0.5); }
BENCHMARK(BM_OpusEncode10msTone);

void BM_OpusEncode10msSilence(benchmark::State& state) { encodeLoop(state, 0.0); }
BENCHMARK(BM_OpusEncode10msSilence);

}  // namespace

TOLVEX_BENCHMARK_MAIN();
