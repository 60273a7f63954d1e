// SPDX-License-Identifier: Apache-2.0
#include "audio/opus_codec.hpp"

#include <opus/opus.h>

#include <vector>

namespace tolvex::audio {

// Checks the frame length and complexity before creating anything, so a refused argument returns
// an error without allocating an encoder.
Result<std::unique_ptr<OpusPacketEncoder>> OpusPacketEncoder::New(int frameMs, int bitrate, int complexity) {
  if (frameMs != 10 && frameMs != 20) return Errorf("opus: frame length {} ms not supported", frameMs);
  if (complexity < 0 || complexity > 10) return Errorf("opus: complexity {} out of 0-10", complexity);
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
  // Both the error code and the returned pointer are checked, and either one failing ends
  // construction.
  if (err != OPUS_OK || enc == nullptr) return Errorf("opus encoder: {}", opus_strerror(err));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  // With DTX on, the encoder emits packets of at most two bytes while it hears silence; IsSilence
  // recognises these so the sender can drop them.
  opus_encoder_ctl(enc, OPUS_SET_DTX(1));
  // Low complexity keeps the host's share of a core small; the difference is hard to hear.
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity));
  // The frame length per channel is 48 samples per millisecond times frameMs, so 20 ms gives 960
  // and 10 ms gives 480.
  return std::unique_ptr<OpusPacketEncoder>(new OpusPacketEncoder(enc, kSampleRate / 1000 * frameMs));
}

// The object owns the encoder, and it is freed exactly once here.
OpusPacketEncoder::~OpusPacketEncoder() { opus_encoder_destroy(enc_); }

// Any single sample beyond ±kSilenceLevel makes the frame audible; an empty span counts as silent.
bool OpusPacketEncoder::IsSilent(std::span<const int16_t> pcm) {
  for (int16_t v : pcm)
    if (v > kSilenceLevel || v < -kSilenceLevel) return false;
  return true;
}

int OpusPacketEncoder::lookahead() const {
  opus_int32 n = 0;
  opus_encoder_ctl(enc_, OPUS_GET_LOOKAHEAD(&n));
  return n;
}

void OpusPacketEncoder::Reset() { opus_encoder_ctl(enc_, OPUS_RESET_STATE); }

Result<std::string> OpusPacketEncoder::Encode(std::span<const int16_t> pcm) {
  // A 20 ms frame needs 960 * 2 = 1920 interleaved samples; any other count is refused before Opus
  // sees it.
  if (pcm.size() != static_cast<size_t>(frameSamples_) * kChannels) {
    return Errorf("opus: {} samples given, {} expected", pcm.size(), frameSamples_ * kChannels);
  }
  // 1500 bytes is more than the 1275 that one Opus frame can take, so the buffer never limits a
  // packet.
  std::string out(1500, '\0');
  // opus_encode counts samples per channel, not interleaved samples.
  int n = opus_encode(enc_, pcm.data(), frameSamples_, reinterpret_cast<unsigned char*>(out.data()),
                      static_cast<opus_int32>(out.size()));
  if (n < 0) return Errorf("opus encode: {}", opus_strerror(n));
  // Shrinks the buffer to the n bytes Opus actually wrote.
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::unique_ptr<OpusPacketDecoder>> OpusPacketDecoder::New() {
  int err = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(kSampleRate, kChannels, &err);
  if (err != OPUS_OK || dec == nullptr) return Errorf("opus decoder: {}", opus_strerror(err));
  return std::unique_ptr<OpusPacketDecoder>(new OpusPacketDecoder(dec));
}

OpusPacketDecoder::~OpusPacketDecoder() { opus_decoder_destroy(dec_); }

Result<std::vector<int16_t>> OpusPacketDecoder::Decode(std::string_view packet) {
  // Sized for 120 ms, the longest an Opus packet can carry: 48 * 120 * 2 = 11520 samples.
  std::vector<int16_t> pcm(static_cast<size_t>(kSampleRate / 1000 * 120 * kChannels));  // the longest packet
  int n = opus_decode(dec_, reinterpret_cast<const unsigned char*>(packet.data()),
                      static_cast<opus_int32>(packet.size()), pcm.data(), kSampleRate / 1000 * 120, 0);
  if (n < 0) return Errorf("opus decode: {}", opus_strerror(n));
  // n counts samples per channel, so it is multiplied by the channel count.
  pcm.resize(static_cast<size_t>(n) * kChannels);
  return pcm;
}

}  // namespace tolvex::audio
