// SPDX-License-Identifier: Apache-2.0
#include "audio/viewer_audio.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <vector>

#include "audio/audio_test_support.hpp"
#include "support/log_capture.hpp"

namespace tolvex::audio {
namespace {

using testing::FedSource;
using testing::SineFrame;

// A ViewerAudio on a fed source, recording what it sends.
struct Rig {
  std::shared_ptr<FedSource::Shared> src = std::make_shared<FedSource::Shared>();
  Mutex mu;
  CondVar cv;
  std::vector<std::string> sent GUARDED_BY(mu);
  bool hold GUARDED_BY(mu) = false;  // the link is stuck: sends wait
  size_t calls GUARDED_BY(mu) = 0;
  std::unique_ptr<ViewerAudio> audio;
  int64_t pos = 0;

  std::vector<size_t> perCall GUARDED_BY(mu);  // bodies per send

  explicit Rig(Clock* clock = nullptr, bool noServer = false, int fragmentMs = 10) {
    ViewerAudioOptions o;
    o.clock = clock;
    o.frameMs = 10;  // the frames Tone and Silence push
    o.fragmentMs = fragmentMs;
    o.openSource = [s = src, noServer]() -> Result<std::unique_ptr<PcmSource>> {
      if (noServer) return Error::New("Connection refused");
      return std::unique_ptr<PcmSource>(new FedSource(s));
    };
    audio = std::make_unique<ViewerAudio>(o, [this](std::span<const std::string_view> bodies) EXCLUDES(mu) {
      MutexLock lk(mu);
      ++calls;
      cv.NotifyAll();
      cv.Wait(lk, [&]() REQUIRES(mu) { return !hold; });
      for (std::string_view b : bodies) sent.emplace_back(b);
      perCall.push_back(bodies.size());
      cv.NotifyAll();
      return Error();
    });
  }
  void Tone(int frames) {
    for (int i = 0; i < frames; ++i, pos += 480) src->Push(SineFrame(480, pos, 440, 0.5));
  }
  void Silence(int frames) {
    for (int i = 0; i < frames; ++i) src->Push(std::vector<int16_t>(960, 0));
  }
  size_t Sent() EXCLUDES(mu) {
    MutexLock lk(mu);
    return sent.size();
  }
  bool WaitSent(size_t n) EXCLUDES(mu) {
    MutexLock lk(mu);
    return cv.WaitFor(lk, std::chrono::seconds(10), [&]() REQUIRES(mu) { return sent.size() >= n; });
  }
  bool WaitCalls(size_t n) EXCLUDES(mu) {
    MutexLock lk(mu);
    return cv.WaitFor(lk, std::chrono::seconds(10), [&]() REQUIRES(mu) { return calls >= n; });
  }
  void Hold(bool h) EXCLUDES(mu) {
    MutexLock lk(mu);
    hold = h;
    cv.NotifyAll();
  }
};

TEST(ViewerAudio, SendsNumberedOpusFramesOnlyAfterStartAndNotWhileMuted) {
  Rig r;
  r.Tone(5);
  EXPECT_FALSE(r.audio->HandleMessage("clipboard"));
  EXPECT_FALSE(r.audio->running());  // nothing captured before the viewer asks
  ASSERT_TRUE(r.audio->HandleMessage("audio_start"));
  ASSERT_TRUE(r.WaitSent(5));
  {
    MutexLock lk(r.mu);
    auto dec = OpusPacketDecoder::New();
    ASSERT_TRUE(dec.ok());
    for (size_t i = 0; i < r.sent.size(); ++i) {
      const std::string& b = r.sent[i];
      ASSERT_GT(b.size(), 5u);
      EXPECT_EQ(static_cast<uint8_t>(b[0]), kCodecOpus);
      uint32_t seq = (uint32_t(uint8_t(b[1])) << 24) | (uint32_t(uint8_t(b[2])) << 16) |
                     (uint32_t(uint8_t(b[3])) << 8) | uint8_t(b[4]);
      EXPECT_EQ(seq, i + 1);
      auto pcm = (*dec)->Decode(std::string_view(b).substr(5));
      ASSERT_TRUE(pcm.ok());
      EXPECT_EQ(pcm->size(), 960u);
    }
  }
  // Done with the last send (a send that took long drops the backlog: on a busy machine the
  // frames pushed next would be gone).
  ASSERT_TRUE(r.src->WaitIdle(5));
  ASSERT_TRUE(r.audio->HandleMessage("audio_stop"));
  r.Tone(10);
  ASSERT_TRUE(r.src->WaitConsumed(15));
  r.audio->Stop();
  EXPECT_EQ(r.Sent(), 5u);  // muted: read and thrown away
}

TEST(ViewerAudio, UnmuteResumesAndSilenceCostsNothing) {
  Rig r;
  r.audio->Start();
  r.audio->SetMuted(true);
  r.Tone(3);
  // Done with all three (read and thrown away) before the viewer unmutes.
  ASSERT_TRUE(r.src->WaitIdle(3));
  r.audio->Start();  // unmute
  r.Tone(4);
  ASSERT_TRUE(r.WaitSent(4));
  ASSERT_TRUE(r.src->WaitIdle(7));  // as above: the last send is over
  r.Silence(100);
  ASSERT_TRUE(r.src->WaitConsumed(107));
  r.audio->Stop();
  auto st = r.audio->stats();
  // Silence is neither encoded nor sent.
  EXPECT_EQ(r.Sent(), 4u);
  EXPECT_EQ(st.silentFrames, 100u);
  EXPECT_EQ(st.packetsSent, r.Sent());
}

// A fragment of two frames is one read and one send carrying both packets in order; a
// silent frame in it is left out of the send, and a silent fragment sends nothing.
TEST(ViewerAudio, AFragmentOfFramesGoesOutInOneSend) {
  Rig r(nullptr, false, 20);
  r.audio->Start();
  r.Tone(2);
  r.Silence(2);
  r.Tone(1);
  r.Silence(1);
  r.Tone(2);
  ASSERT_TRUE(r.WaitSent(5));
  ASSERT_TRUE(r.src->WaitIdle(8));
  r.audio->Stop();
  MutexLock lk(r.mu);
  EXPECT_EQ(r.perCall, (std::vector<size_t>{2, 1, 2}));
  std::vector<uint32_t> seqs;
  for (const auto& b : r.sent) seqs.push_back(static_cast<uint8_t>(b[4]));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 5, 7, 8}));
}

// Sound captured while a send was held up stays in the source; once the send returns, what
// is older than maxAge (200 ms, 20 of these 10 ms frames) is dropped there and the frame
// numbers skip it. A send that returns at once drops nothing.
TEST(ViewerAudio, SoundThatPiledUpDuringAStalledSendIsDroppedNotSentLate) {
  FakeClock clock;
  Rig r(&clock);
  r.audio->Start();
  r.Tone(2);
  ASSERT_TRUE(r.WaitSent(2));
  r.Hold(true);
  r.Tone(1);
  ASSERT_TRUE(r.WaitCalls(3));
  r.Tone(30);  // 300 ms captured while the link is stuck
  clock.Advance(std::chrono::milliseconds(300));
  r.Hold(false);
  ASSERT_TRUE(r.WaitSent(23));
  ASSERT_TRUE(r.src->WaitIdle(23));  // 3 + 20 read, 10 dropped unread
  r.audio->Stop();
  EXPECT_EQ(r.Sent(), 23u);
  EXPECT_EQ(r.audio->stats().droppedStale, 10u);
  MutexLock lk(r.mu);
  auto seqOf = [](const std::string& b) { return static_cast<uint32_t>(static_cast<uint8_t>(b[4])); };
  EXPECT_EQ(seqOf(r.sent[2]), 3u);
  EXPECT_EQ(seqOf(r.sent[3]), 14u);  // frames 4-13 dropped: a gap, not a glitch
  EXPECT_EQ(seqOf(r.sent[22]), 33u);
}

TEST(ViewerAudio, NoAudioServerLogsOnceAndSendsNothing) {
  tolvex::testing::LogCapture logs;
  Rig r(nullptr, true);
  r.audio->Start();
  ASSERT_TRUE(logs.Wait("[AUDIO] no audio server reachable"));
  r.audio->Start();
  r.audio->Stop();
  EXPECT_EQ(logs.Count("[AUDIO]"), 1);
  EXPECT_FALSE(r.audio->running());
  EXPECT_EQ(r.Sent(), 0u);
}

}  // namespace
}  // namespace tolvex::audio
