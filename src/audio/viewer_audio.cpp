// SPDX-License-Identifier: Apache-2.0
#include "audio/viewer_audio.hpp"

#include <vector>

#include "audio/opus_codec.hpp"
#include "util/log.hpp"

namespace tolvex::audio {

namespace {
// Packets waiting for the link: well over maxAge; the oldest gives way.
constexpr size_t kMaxQueued = 32;
}  // namespace

std::string EncodeAudioBody(uint32_t seq, std::string_view packet) {
  std::string b;
  b.reserve(5 + packet.size());
  b.push_back(static_cast<char>(kCodecOpus));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((seq >> shift) & 0xFF));
  b.append(packet);
  return b;
}

ViewerAudio::ViewerAudio(ViewerAudioOptions opts, AudioSender send)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : RealClock()), send_(std::move(send)) {}

ViewerAudio::~ViewerAudio() { Stop(); }

bool ViewerAudio::HandleMessage(std::string_view type) {
  if (type == "audio_start") {
    Start();
    return true;
  }
  if (type == "audio_stop") {
    SetMuted(true);
    return true;
  }
  return false;
}

void ViewerAudio::Start() {
  muted_.store(false);
  if (started_) return;
  started_ = true;
  capture_ = std::jthread([this](std::stop_token st) { captureLoop(st); });
  sender_ = std::jthread([this](std::stop_token st) { sendLoop(st); });
}

void ViewerAudio::Stop() {
  if (!started_) return;
  capture_.request_stop();
  sender_.request_stop();
  {
    MutexLock lock(srcMu_);
    if (source_ != nullptr) source_->Interrupt();
  }
  if (capture_.joinable()) capture_.join();
  if (sender_.joinable()) sender_.join();
}

ViewerAudio::Stats ViewerAudio::stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void ViewerAudio::captureLoop(std::stop_token st) {
  auto done = [this] { captureDone_.store(true); };
  auto src = opts_.openSource ? opts_.openSource() : OpenDesktopMonitor(opts_.frameMs);
  if (!src.ok()) {
    log::Printf("[AUDIO] no audio server reachable, the session goes on without sound: {}", src.error());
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
  std::vector<int16_t> pcm(static_cast<size_t>((*enc)->frameSamples()) * kChannels);
  uint32_t seq = 0;
  bool quiet = false;  // the previous frame was silent and not encoded
  while (!st.stop_requested() && !sendFailed_.load()) {
    if (Error err = source->Read(pcm); !err.ok()) {
      if (!st.stop_requested()) log::Printf("[AUDIO] capture ended: {}", err);
      break;
    }
    ++seq;
    if (muted_.load()) {
      quiet = true;
      continue;
    }
    if (OpusPacketEncoder::IsSilent(pcm)) {
      quiet = true;
      MutexLock lock(mu_);
      ++stats_.silentFrames;
      continue;
    }
    if (quiet) (*enc)->Reset();
    quiet = false;
    auto packet = (*enc)->Encode(pcm);
    if (!packet.ok()) {
      log::Printf("[AUDIO] {}", packet.error());
      break;
    }
    MutexLock lock(mu_);
    if (OpusPacketEncoder::IsSilence(*packet)) {
      ++stats_.silentFrames;
      continue;
    }
    if (queue_.size() >= kMaxQueued) {
      queue_.pop_front();
      ++stats_.droppedStale;
    }
    queue_.push_back(Packet{clock_.Now(), EncodeAudioBody(seq, *packet)});
    lock.Unlock();  // the sender wakes to a free lock
    cv_.NotifyOne();
  }
  {
    MutexLock lock(srcMu_);
    source_ = nullptr;
  }
  done();
}

void ViewerAudio::sendLoop(std::stop_token st) {
  for (;;) {
    Packet p;
    {
      MutexLock lock(mu_);
      if (!cv_.Wait(lock, st, [this]() REQUIRES(mu_) { return !queue_.empty(); })) return;
      p = std::move(queue_.front());
      queue_.pop_front();
      // Sound that is late is worse than a short gap: drop it rather than play it late.
      if (clock_.Now() - p.at > opts_.maxAge) {
        ++stats_.droppedStale;
        continue;
      }
    }
    if (Error err = send_(p.body); !err.ok()) {
      log::Printf("[AUDIO] send failed, sound stops: {}", err);
      sendFailed_.store(true);
      return;
    }
    MutexLock lock(mu_);
    ++stats_.packetsSent;
    stats_.bytesSent += p.body.size();
  }
}

}  // namespace tolvex::audio
