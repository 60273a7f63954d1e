// SPDX-License-Identifier: Apache-2.0
// The host's cost for sound: Opus encoding of one 10 ms frame (48 kHz stereo, 64 kbit/s) of
// a tone and of silence. A frame's time divided by 10 ms is the share of a core the
// encoder takes while the desktop plays. BM_OpusEncode20msMix/N: one 20 ms frame of a chord
// with noise (closer to music than one sine) at complexity N, with the signal-to-noise ratio
// of what the decoder gives back (snr_db), to weigh the effort against what it buys.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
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

// Two seconds of a chord of five tones and some noise, interleaved stereo.
std::vector<int16_t> mix() {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 600);
  const double hz[] = {220, 277.2, 329.6, 440, 1318.5};
  std::vector<int16_t> pcm(2 * 48000 * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    double v = 0;
    for (double f : hz) v += 4000 * std::sin(2 * M_PI * f * static_cast<double>(i) / 48000);
    pcm[2 * i] = static_cast<int16_t>(v + noise(rng));
    pcm[2 * i + 1] = static_cast<int16_t>(0.8 * v + noise(rng));
  }
  return pcm;
}

void BM_OpusEncode20msMix(benchmark::State& state) {
  const int complexity = static_cast<int>(state.range(0));
  auto enc = OpusPacketEncoder::New(20, 64000, complexity);
  auto dec = tolvex::audio::OpusPacketDecoder::New();
  if (!enc.ok() || !dec.ok()) {
    state.SkipWithError("no codec");
    return;
  }
  const std::vector<int16_t> in = mix();
  const size_t frame = static_cast<size_t>((*enc)->frameSamples()) * 2;
  const size_t frames = in.size() / frame;
  // Quality first, from a fresh encoder: the decoded signal against the input, delayed by
  // the encoder's look-ahead; the first 100 ms (start-up) left out.
  {
    auto q = OpusPacketEncoder::New(20, 64000, complexity);
    std::vector<int16_t> out;
    for (size_t f = 0; f < frames; ++f) {
      auto p = (*q)->Encode(std::span<const int16_t>(in).subspan(f * frame, frame));
      auto d = p.ok() ? (*dec)->Decode(*p) : tolvex::Result<std::vector<int16_t>>(p.error());
      if (!d.ok()) {
        state.SkipWithError("round trip failed");
        return;
      }
      out.insert(out.end(), d->begin(), d->end());
    }
    const size_t lag = static_cast<size_t>((*q)->lookahead()) * 2;
    double sig = 0, err = 0;
    for (size_t i = 9600; i + lag < out.size(); ++i) {
      const double x = in[i];
      const double e = out[i + lag] - x;
      sig += x * x;
      err += e * e;
    }
    state.counters["snr_db"] = 10 * std::log10(sig / std::max(err, 1.0));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto p = (*enc)->Encode(std::span<const int16_t>(in).subspan((i++ % frames) * frame, frame));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_OpusEncode20msMix)->DenseRange(0, 5)->Arg(10);

}  // namespace

TOLVEX_BENCHMARK_MAIN();
