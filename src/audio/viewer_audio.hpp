// SPDX-License-Identifier: Apache-2.0
// The desktop's sound for one viewer. The session makes one `ViewerAudio` per viewer and
// hands it the viewer's "audio_start" / "audio_stop" messages; nothing is captured or sent
// before the first "audio_start", so viewers that never ask never see a sound frame.
// "audio_stop" mutes (capture goes on, nothing is encoded or sent), "audio_start" unmutes;
// destroying the object (the viewer's "close", the end of the link) stops both workers.
//
// One worker reads a fragment (`fragmentMs`, a whole number of `frameMs` frames) of PCM at a
// time, encodes each frame with Opus and writes the fragment's packets through `send` (the
// link's binary sound frames, in one write) itself: one wake-up per fragment, no hand-over to
// a second thread. When a send was held up (the link busy with a picture, or stalled), the
// sound captured meanwhile that is older than `maxAge` is thrown away at the source instead of
// being sent late, so a stalled link never builds up a backlog of sound. Silence sends no
// packets (DTX). With no audio server the worker logs one line and ends: the session goes on
// without sound.
// Thread-safety: the public methods are called by the session's message loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "audio/pcm_source.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace tolvex::audio {

// Codec byte of a sound frame's body: Opus, 48 kHz, stereo.
inline constexpr uint8_t kCodecOpus = 1;
// Body of one sound frame after the session prefix: codec byte, the 32-bit big-endian frame
// number (counting silent frames too, so a gap means silence), then the Opus packet.
std::string EncodeAudioBody(uint32_t seq, std::string_view packet);

struct ViewerAudioOptions {
  // Default: OpenDesktopMonitor(frameMs).
  std::function<Result<std::unique_ptr<PcmSource>>()> openSource;
  // The packets' length (Opus frames of 10 or 20 ms).
  int frameMs = 20;
  // Read from the sound server at a time: one wake-up per fragment, which is cut into frames
  // of frameMs and sent in one write. 40 ms halves the wake-ups and writes of 20 ms (the
  // larger part of the host's cost for sound) for 20 ms more delay.
  int fragmentMs = 40;
  int bitrate = 64000;
  std::chrono::milliseconds maxAge{200};
  Clock* clock = nullptr;  // default RealClock()
};

// Writes sound frame bodies, in order and in one write, for the viewer's session; an error
// ends the sending.
using AudioSender = std::function<Error(std::span<const std::string_view> bodies)>;

class ViewerAudio {
 public:
  struct Stats {
    uint64_t packetsSent = 0;
    uint64_t bytesSent = 0;       // bodies
    uint64_t silentFrames = 0;    // frames not sent: nothing heard
    uint64_t droppedStale = 0;    // frames older than maxAge after a send was held up
  };

  ViewerAudio(ViewerAudioOptions opts, AudioSender send);
  ~ViewerAudio();
  ViewerAudio(const ViewerAudio&) = delete;
  ViewerAudio& operator=(const ViewerAudio&) = delete;

  // Handles "audio_start" and "audio_stop"; false for any other message type.
  bool HandleMessage(std::string_view type);
  // Starts capturing on the first call, unmutes on later ones.
  void Start();
  void SetMuted(bool muted) { muted_.store(muted); }
  // Stops and joins the worker (also done by the destructor).
  void Stop();

  Stats stats() const EXCLUDES(mu_);
  bool running() const { return started_ && !captureDone_.load(); }

 private:
  void captureLoop(std::stop_token st);
  void count(uint64_t Stats::*field, uint64_t n = 1) EXCLUDES(mu_);

  const ViewerAudioOptions opts_;
  Clock& clock_;
  const AudioSender send_;
  bool started_ = false;
  std::atomic<bool> muted_{false};
  std::atomic<bool> captureDone_{false};
  Mutex srcMu_;  // keeps the source alive while Stop interrupts it
  PcmSource* source_ GUARDED_BY(srcMu_) = nullptr;

  mutable Mutex mu_;
  Stats stats_ GUARDED_BY(mu_);

  std::jthread capture_;
};

}  // namespace tolvex::audio
