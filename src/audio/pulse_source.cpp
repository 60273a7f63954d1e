// SPDX-License-Identifier: Apache-2.0
// The desktop monitor through libpulse-simple: one blocking record stream.
#include <pulse/error.h>
#include <pulse/simple.h>

#include "audio/opus_codec.hpp"
#include "audio/pcm_source.hpp"

namespace tolvex::audio {

namespace {

class PulseMonitor : public PcmSource {
 public:
  explicit PulseMonitor(pa_simple* s) : s_(s) {}
  ~PulseMonitor() override { pa_simple_free(s_); }

  Error Read(std::span<int16_t> pcm) override {
    int err = 0;
    if (pa_simple_read(s_, pcm.data(), pcm.size_bytes(), &err) < 0) return Errorf("audio read: {}", pa_strerror(err));
    return Error();
  }

 private:
  pa_simple* s_;
};

}  // namespace

Result<std::unique_ptr<PcmSource>> OpenDesktopMonitor(int fragmentMs) {
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_S16LE;
  ss.rate = kSampleRate;
  ss.channels = kChannels;
  // Small fragments: the server hands each one over as soon as it is full, which keeps the
  // delay from the desktop's speaker to the packet at one fragment.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(kSampleRate / 1000 * fragmentMs * kChannels * 2);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "tolvex-remote", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "desktop sound", &ss,
                               nullptr, &attr, &err);
  if (s == nullptr) return Errorf("{}", pa_strerror(err));
  return std::unique_ptr<PcmSource>(new PulseMonitor(s));
}

}  // namespace tolvex::audio
