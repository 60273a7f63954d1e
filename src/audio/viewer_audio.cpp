// SPDX-License-Identifier: Apache-2.0
#include "audio/viewer_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "audio/opus_codec.hpp"
#include "util/log.hpp"

namespace tolvex::audio {

// The body is the codec byte, then the four bytes of seq with the most significant first, then the
// packet; seq 14 gives 00 00 00 0E.
std::string EncodeAudioBody(uint32_t seq, std::string_view packet) {
  std::string b;
  b.reserve(5 + packet.size());
  b.push_back(static_cast<char>(kCodecOpus));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((seq >> shift) & 0xFF));
  b.append(packet);
  return b;
}

// opts_ is declared before clock_, so it is already moved in when clock_ reads its clock option.
ViewerAudio::ViewerAudio(ViewerAudioOptions opts, AudioSender send)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : RealClock()), send_(std::move(send)) {}

ViewerAudio::~ViewerAudio() { Stop(); }

bool ViewerAudio::HandleMessage(std::string_view type) {
  if (type == "audio_start") {
    Start();
    return true;
  }
  // Only mutes; the worker keeps reading and discarding, so the next audio_start resumes at once.
  if (type == "audio_stop") {
    SetMuted(true);
    return true;
  }
  return false;
}

// Unmutes before the started_ check, so later calls only unmute. A worker that already ended, for
// example with no server, is not started again.
void ViewerAudio::Start() {
  muted_.store(false);
  if (started_) return;
  started_ = true;
  capture_ = std::jthread([this](std::stop_token st) { captureLoop(st); });
}

// Requests the stop before interrupting, so the Read that returns finds the stop requested. srcMu_
// keeps the worker from clearing and destroying the source during Interrupt.
void ViewerAudio::Stop() {
  if (!started_) return;
  capture_.request_stop();
  {
    MutexLock lock(srcMu_);
    if (source_ != nullptr) source_->Interrupt();
  }
  if (capture_.joinable()) capture_.join();
}

ViewerAudio::Stats ViewerAudio::stats() const {
  MutexLock lock(mu_);
  return stats_;
}

// A pointer to a member lets this one locked helper add to any counter.
void ViewerAudio::count(uint64_t Stats::*field, uint64_t n) {
  MutexLock lock(mu_);
  stats_.*field += n;
}

void ViewerAudio::captureLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "tolvex-audio");  // for per-thread figures (top -H, /proc)
  auto done = [this] { captureDone_.store(true); };
  // For a 40 ms fragment of 20 ms frames this is 2. A fragment shorter than a frame is clamped to
  // 1, and 50 ms becomes 40 ms.
  const int perFragment = std::max(1, opts_.fragmentMs / opts_.frameMs);
  auto src = opts_.openSource ? opts_.openSource() : OpenDesktopMonitor(opts_.frameMs * perFragment);
  if (!src.ok()) {
    log::Printf("[AUDIO] no audio server reachable, the session goes on without sound: {}", src.error());
    // Setting captureDone_ makes running() report false.
    return done();
  }
  auto enc = OpusPacketEncoder::New(opts_.frameMs, opts_.bitrate);
  if (!enc.ok()) {
    log::Printf("[AUDIO] {}", enc.error());
    return done();
  }
  std::unique_ptr<PcmSource> source = std::move(*src);
  {
    MutexLock lock(srcMu_);
    source_ = source.get();
  }
  const size_t frameSamples = static_cast<size_t>((*enc)->frameSamples());
  const auto fragment = std::chrono::milliseconds(opts_.frameMs * perFragment);
  // What may stay behind in the source after a hold-up: sound younger than maxAge.
  const auto keep = static_cast<size_t>(opts_.maxAge.count()) * kSampleRate / 1000;
  std::vector<int16_t> pcm(frameSamples * kChannels * static_cast<size_t>(perFragment));
  std::vector<std::string> bodies;
  std::vector<std::string_view> views;
  // seq grows for every frame, including muted or silent ones, so the first sent frame is 1 and a
  // gap means silence.
  uint32_t seq = 0;
  bool quiet = false;  // the previous frame was silent and not encoded
  bool failed = false;
  while (!st.stop_requested() && !failed) {
    if (Error err = source->Read(pcm); !err.ok()) {
      if (!st.stop_requested()) log::Printf("[AUDIO] capture ended: {}", err);
      break;
    }
    bodies.clear();
    for (int f = 0; f < perFragment; ++f) {
      ++seq;
      const std::span<const int16_t> frame(pcm.data() + static_cast<size_t>(f) * frameSamples * kChannels,
                                           frameSamples * kChannels);
      if (muted_.load()) {
        quiet = true;
        continue;
      }
      if (OpusPacketEncoder::IsSilent(frame)) {
        quiet = true;
        count(&Stats::silentFrames);
        continue;
      }
      // After frames that were skipped, the encoder is reset so it does not continue from stale
      // audio.
      if (quiet) (*enc)->Reset();
      quiet = false;
      auto packet = (*enc)->Encode(frame);
      if (!packet.ok()) {
        log::Printf("[AUDIO] {}", packet.error());
        failed = true;
        break;
      }
      if (OpusPacketEncoder::IsSilence(*packet)) {
        count(&Stats::silentFrames);
        continue;
      }
      bodies.push_back(EncodeAudioBody(seq, *packet));
    }
    // A fragment with nothing audible costs no send.
    if (bodies.empty()) continue;
    // The views point into bodies, which stays unchanged until the next fragment clears it.
    views.assign(bodies.begin(), bodies.end());
    const auto before = clock_.Now();
    if (Error err = send_(views); !err.ok()) {
      log::Printf("[AUDIO] send failed, sound stops: {}", err);
      break;
    }
    {
      MutexLock lock(mu_);
      stats_.packetsSent += bodies.size();
      for (const auto& b : bodies) stats_.bytesSent += b.size();
    }
    // Held up (the link was busy or stalled): the sound captured meanwhile waits in the
    // source. What is older than maxAge is dropped rather than sent late; the frame numbers
    // skip it, so the viewer sees a gap (silence) instead of a glitch.
    if (clock_.Now() - before > fragment / 2) {
      // Converts stereo frames into codec frames: 4800 dropped / 480 gives 10. seq then skips
      // them.
      const size_t dropped = source->DropBacklog(keep) / frameSamples;
      if (dropped > 0) {
        seq += static_cast<uint32_t>(dropped);
        count(&Stats::droppedStale, dropped);
        quiet = true;  // the next frame does not continue this one
      }
    }
  }
  {
    // Cleared before the source is destroyed at the end of this function, so Stop never interrupts
    // a freed source.
    MutexLock lock(srcMu_);
    source_ = nullptr;
  }
  done();
}

}  // namespace tolvex::audio
