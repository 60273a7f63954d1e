// SPDX-License-Identifier: Apache-2.0
// The desktop monitor through the PulseAudio API with a main loop of our own that runs on the
// reading thread: Read polls the server's socket itself, so a fragment costs one wake-up of
// that thread and nothing else (the simple API's threaded loop costs a second thread and a
// hand-over per fragment, and asks for timing updates besides).
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "audio/opus_codec.hpp"
#include "audio/pcm_source.hpp"

namespace tolvex::audio {

namespace {

// Connecting and opening the stream: a server that accepts but never answers is given up.
constexpr auto kOpenTimeout = std::chrono::seconds(5);
// One poll of the main loop waits at most this long, so an interrupt is never missed for
// long even if its wake-up were lost.
constexpr int kPollTimeoutUs = 500'000;
// DropBacklog takes in at most this many of the server's messages at once.
constexpr int kMaxDrainPasses = 256;

class PulseMonitor : public PcmSource {
 public:
  PulseMonitor() : ml_(pa_mainloop_new()) {}
  ~PulseMonitor() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_ != nullptr) pa_mainloop_free(ml_);
  }

  Error Open(int fragmentMs) {
    if (ml_ == nullptr) return Error::New("audio: no main loop");
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "tolvex-remote");
    if (ctx_ == nullptr) return Error::New("audio: no context");
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return contextError();
    const auto until = std::chrono::steady_clock::now() + kOpenTimeout;
    for (;;) {
      pa_context_state_t s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return contextError();
      if (std::chrono::steady_clock::now() > until) return Error::New("audio server does not answer");
      if (Error e = iterate(); !e.ok()) return e;
    }
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = kSampleRate;
    ss.channels = kChannels;
    stream_ = pa_stream_new(ctx_, "desktop sound", &ss, nullptr);
    if (stream_ == nullptr) return contextError();
    // The server hands over one fragment as soon as it is full: the delay from the desktop's
    // speaker to the packet is one fragment, and so is the time between wake-ups.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(kSampleRate / 1000 * fragmentMs * kChannels * 2);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return contextError();
    }
    for (;;) {
      pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return contextError();
      if (std::chrono::steady_clock::now() > until) return Error::New("audio server does not open the stream");
      if (Error e = iterate(); !e.ok()) return e;
    }
    return Error();
  }

  Error Read(std::span<int16_t> pcm) override {
    auto* out = reinterpret_cast<uint8_t*>(pcm.data());
    const size_t want = pcm.size_bytes();
    size_t got = std::min(want, pending_.size());
    std::memcpy(out, pending_.data(), got);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(got));
    while (got < want) {
      if (interrupted_.load()) return Error::New("audio: interrupted");
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) return contextError();
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream_, &data, &n) < 0) return contextError();
      if (n == 0) {
        if (Error e = iterate(); !e.ok()) return e;
        continue;
      }
      const size_t take = std::min(n, want - got);
      if (data != nullptr) {
        std::memcpy(out + got, data, take);
        pending_.insert(pending_.end(), static_cast<const uint8_t*>(data) + take, static_cast<const uint8_t*>(data) + n);
      } else {  // a hole in the stream: silence
        std::memset(out + got, 0, take);
        pending_.insert(pending_.end(), n - take, 0);
      }
      got += take;
      pa_stream_drop(stream_);
    }
    return Error();
  }

  size_t DropBacklog(size_t keepFrames) override {
    constexpr size_t kFrameBytes = kChannels * sizeof(int16_t);
    // Take in what the server sent while we were away, without waiting.
    for (int i = 0; i < kMaxDrainPasses && pa_mainloop_iterate(ml_, 0, nullptr) > 0; ++i) {
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;  // the next Read reports it
    size_t have = pending_.size();
    if (size_t r = pa_stream_readable_size(stream_); r != static_cast<size_t>(-1)) have += r;
    const size_t keep = keepFrames * kFrameBytes;
    if (have <= keep) return 0;
    const size_t drop = (have - keep) / kFrameBytes * kFrameBytes;
    size_t dropped = std::min(drop, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(dropped));
    while (dropped < drop) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream_, &data, &n) < 0 || n == 0) break;
      const size_t take = std::min(n, drop - dropped);
      if (take < n) {  // the rest of this fragment is new enough: keep it for Read
        if (data != nullptr) {
          pending_.insert(pending_.end(), static_cast<const uint8_t*>(data) + take, static_cast<const uint8_t*>(data) + n);
        } else {
          pending_.insert(pending_.end(), n - take, 0);
        }
      }
      dropped += take;
      pa_stream_drop(stream_);
    }
    return dropped / kFrameBytes;
  }

  void Interrupt() override {
    interrupted_.store(true);
    pa_mainloop_wakeup(ml_);
  }

 private:
  // One pass of the main loop: waits for the server (or a wake-up) and dispatches.
  Error iterate() {
    if (pa_mainloop_prepare(ml_, kPollTimeoutUs) < 0 || pa_mainloop_poll(ml_) < 0 || pa_mainloop_dispatch(ml_) < 0) {
      return Error::New("audio: main loop ended");
    }
    return Error();
  }
  Error contextError() const {
    return Error::New(pa_strerror(ctx_ != nullptr ? pa_context_errno(ctx_) : PA_ERR_INTERNAL));
  }

  pa_mainloop* ml_;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> pending_;  // read from the server, not yet handed out
  std::atomic<bool> interrupted_{false};
};

}  // namespace

Result<std::unique_ptr<PcmSource>> OpenDesktopMonitor(int fragmentMs) {
  auto m = std::make_unique<PulseMonitor>();
  if (Error e = m->Open(fragmentMs); !e.ok()) return e;
  return std::unique_ptr<PcmSource>(std::move(m));
}

}  // namespace tolvex::audio
