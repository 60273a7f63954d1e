// SPDX-License-Identifier: Apache-2.0
// Opus at 48 kHz stereo for the desktop's sound: the host encodes fixed-length frames of
// interleaved 16-bit PCM into packets; the decoder serves tests and benchmarks (the browser
// decodes with WebCodecs). Silence is cheap: frames below IsSilent's level are not encoded
// at all (Opus's own DTX works in its speech mode only; music mode still spends a few bytes
// per frame on silence), and packets the encoder marks as silence (DTX) are not sent.
// Thread-safety: none; one owner per object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace tolvex::audio {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;

class OpusPacketEncoder {
 public:
  // Opus's effort, 0-10. 3 costs about two thirds of 5 per frame for a loss in quality
  // well under Opus's own at this bit rate (bench/audio_bench.cpp measures both).
  static constexpr int kDefaultComplexity = 3;
  // frameMs: 10 or 20; bitrate in bit/s.
  static Result<std::unique_ptr<OpusPacketEncoder>> New(int frameMs, int bitrate,
                                                        int complexity = kDefaultComplexity);
  // Samples the decoder's output lags the encoder's input by (the encoder's look-ahead).
  int lookahead() const;
  ~OpusPacketEncoder();

  int frameSamples() const { return frameSamples_; }  // per channel
  // Encodes one frame (frameSamples() * kChannels samples) into one packet.
  Result<std::string> Encode(std::span<const int16_t> pcm);
  // A packet the encoder sends while it hears nothing (DTX); the sender drops these.
  static bool IsSilence(const std::string& packet) { return packet.size() <= 2; }
  // PCM no one can hear (every sample within kSilenceLevel of zero, about -72 dBFS).
  static constexpr int kSilenceLevel = 8;
  static bool IsSilent(std::span<const int16_t> pcm);
  // Forgets the previous frames (sound starts again after silence that was not encoded).
  void Reset();

 private:
  OpusPacketEncoder(OpusEncoder* enc, int frameSamples) : enc_(enc), frameSamples_(frameSamples) {}
  OpusEncoder* enc_;
  int frameSamples_;
};

class OpusPacketDecoder {
 public:
  static Result<std::unique_ptr<OpusPacketDecoder>> New();
  ~OpusPacketDecoder();
  // Decodes one packet into interleaved PCM; a corrupt packet is an error.
  Result<std::vector<int16_t>> Decode(std::string_view packet);

 private:
  explicit OpusPacketDecoder(OpusDecoder* dec) : dec_(dec) {}
  OpusDecoder* dec_;
};

}  // namespace tolvex::audio
