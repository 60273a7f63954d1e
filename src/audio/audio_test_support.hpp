// SPDX-License-Identifier: Apache-2.0
// PCM for the sound tests: a sine frame, and a PcmSource the test feeds frame by frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "audio/opus_codec.hpp"
#include "audio/pcm_source.hpp"
#include "util/mutex.hpp"

namespace tolvex::audio::testing {

// `frames` stereo frames of a sine at `hz`, starting at sample `pos`, peak `level` (0..1).
inline std::vector<int16_t> SineFrame(int frames, int64_t pos, double hz, double level) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * kChannels);
  for (int i = 0; i < frames; ++i) {
    double v = level * 32767.0 * std::sin(2 * M_PI * hz * static_cast<double>(pos + i) / kSampleRate);
    pcm[static_cast<size_t>(i) * 2] = pcm[static_cast<size_t>(i) * 2 + 1] = static_cast<int16_t>(v);
  }
  return pcm;
}

// Hands out the frames the test pushed, in order; Read waits for the next one. Interrupt
// (or Close) ends it: Read then fails.
class FedSource : public PcmSource {
 public:
  struct Shared {
    Mutex mu;
    CondVar cv;
    std::deque<std::vector<int16_t>> frames GUARDED_BY(mu);
    size_t consumed GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
    bool idle GUARDED_BY(mu) = false;  // the reader waits for the next frame

    void Push(std::vector<int16_t> f) EXCLUDES(mu) {
      MutexLock lk(mu);
      frames.push_back(std::move(f));
      cv.NotifyAll();
    }
    // Waits (real time, bounded) until n frames have been read and the reader, done with
    // them, waits for more.
    bool WaitIdle(size_t n) EXCLUDES(mu) {
      MutexLock lk(mu);
      return cv.WaitFor(lk, std::chrono::seconds(10), [&]() REQUIRES(mu) { return consumed >= n && idle; });
    }
    // Waits (real time, bounded) until n frames have been read.
    bool WaitConsumed(size_t n) EXCLUDES(mu) {
      MutexLock lk(mu);
      return cv.WaitFor(lk, std::chrono::seconds(10), [&]() REQUIRES(mu) { return consumed >= n; });
    }
  };

  explicit FedSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Fills pcm from as many pushed frames as it takes (a read of 20 ms takes two 10 ms frames).
  Error Read(std::span<int16_t> pcm) override {
    MutexLock lk(s_->mu);
    size_t filled = 0;
    while (filled < pcm.size()) {
      s_->idle = true;
      s_->cv.NotifyAll();
      s_->cv.Wait(lk, [&]() REQUIRES(s_->mu) { return s_->closed || !s_->frames.empty(); });
      s_->idle = false;
      if (s_->closed) return Error::New("closed");
      auto f = std::move(s_->frames.front());
      s_->frames.pop_front();
      const size_t n = std::min(f.size(), pcm.size() - filled);
      std::copy_n(f.begin(), n, pcm.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += n;
      ++s_->consumed;
      s_->cv.NotifyAll();
    }
    return Error();
  }
  // Drops whole pushed frames, oldest first, while more than keepFrames would stay.
  size_t DropBacklog(size_t keepFrames) override {
    MutexLock lk(s_->mu);
    size_t have = 0;
    for (const auto& f : s_->frames) have += f.size() / kChannels;
    size_t dropped = 0;
    while (!s_->frames.empty() && have - s_->frames.front().size() / kChannels >= keepFrames && have > keepFrames) {
      const size_t n = s_->frames.front().size() / kChannels;
      have -= n;
      dropped += n;
      s_->frames.pop_front();
    }
    return dropped;
  }
  void Interrupt() override {
    MutexLock lk(s_->mu);
    s_->closed = true;
    s_->cv.NotifyAll();
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace tolvex::audio::testing
