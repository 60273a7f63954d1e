// SPDX-License-Identifier: Apache-2.0
#include "audio/opus_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/audio_test_support.hpp"

namespace tolvex::audio {
namespace {

using testing::SineFrame;

// What comes out of the decoder is the tone that went in: same loudness, same pitch.
TEST(OpusCodec, RoundTripKeepsLevelAndPitch) {
  for (int frameMs : {10, 20}) {
    auto enc = OpusPacketEncoder::New(frameMs, 64000);
    ASSERT_TRUE(enc.ok()) << enc.error();
    auto dec = OpusPacketDecoder::New();
    ASSERT_TRUE(dec.ok());
    const int n = (*enc)->frameSamples();
    std::vector<int16_t> out;
    int64_t pos = 0;
    for (int i = 0; i < 1000 / frameMs; ++i) {  // one second of 1 kHz at half scale
      auto pcm = SineFrame(n, pos, 1000, 0.5);
      pos += n;
      auto packet = (*enc)->Encode(pcm);
      ASSERT_TRUE(packet.ok()) << packet.error();
      EXPECT_GT(packet->size(), 2u);
      EXPECT_LE(packet->size(), 1275u);
      auto decoded = (*dec)->Decode(*packet);
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      ASSERT_EQ(decoded->size(), static_cast<size_t>(n) * kChannels);
      out.insert(out.end(), decoded->begin(), decoded->end());
    }
    // Skip the codec's start-up; look at the second half of the left channel.
    int peak = 0, crossings = 0;
    int16_t prev = 0;
    for (size_t i = out.size() / 2; i < out.size(); i += kChannels) {
      peak = std::max(peak, std::abs(static_cast<int>(out[i])));
      if ((prev < 0) != (out[i] < 0)) ++crossings;
      prev = out[i];
    }
    EXPECT_NEAR(peak / 32767.0, 0.5, 0.08) << frameMs << " ms";
    EXPECT_NEAR(crossings, 1000, 20) << frameMs << " ms";  // half a second of 1 kHz
  }
}

TEST(OpusCodec, SilenceIsRecognisedAndWrongInputRefused) {
  auto enc = OpusPacketEncoder::New(10, 64000);
  ASSERT_TRUE(enc.ok());
  const size_t n = static_cast<size_t>((*enc)->frameSamples()) * kChannels;
  std::vector<int16_t> pcm(n, 0);
  EXPECT_TRUE(OpusPacketEncoder::IsSilent(pcm));
  pcm[n - 1] = -OpusPacketEncoder::kSilenceLevel;  // dither is still silence
  EXPECT_TRUE(OpusPacketEncoder::IsSilent(pcm));
  pcm[n / 2] = OpusPacketEncoder::kSilenceLevel + 1;
  EXPECT_FALSE(OpusPacketEncoder::IsSilent(pcm));
  EXPECT_FALSE((*enc)->Encode(std::vector<int16_t>(10)).ok());
  EXPECT_FALSE(OpusPacketEncoder::New(15, 64000).ok());
  EXPECT_FALSE(OpusPacketEncoder::New(20, 64000, 11).ok());
  auto dec = OpusPacketDecoder::New();
  ASSERT_TRUE(dec.ok());
  EXPECT_FALSE((*dec)->Decode(std::string("\xff\xff\xff", 3)).ok());
}

}  // namespace
}  // namespace tolvex::audio
