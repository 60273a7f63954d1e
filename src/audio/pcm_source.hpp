// SPDX-License-Identifier: Apache-2.0
// Where the desktop's sound comes from: `PcmSource` hands out interleaved 16-bit PCM at
// 48 kHz stereo, in the pace the desktop plays it. The real one records the monitor of the
// default output through the PulseAudio API (served by pipewire-pulse or a PulseAudio
// daemon); tests feed their own PCM through the same interface.
// Thread-safety: Read is called by one thread; Interrupt may be called from any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/error.hpp"

namespace tolvex::audio {

class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // Fills all of `pcm`; blocks until the samples are there. An error: the source is gone.
  virtual Error Read(std::span<int16_t> pcm) = 0;
  // Makes a blocked Read return soon (the real source returns within one fragment anyway).
  virtual void Interrupt() {}
  // Throws away what has been captured but not read yet, except the newest `keepFrames`
  // stereo frames; never blocks. Returns the frames thrown away. The reader calls it after it
  // was held up elsewhere (a send that blocked), so sound that piled up meanwhile is dropped
  // instead of being sent late.
  virtual size_t DropBacklog(size_t keepFrames) {
    (void)keepFrames;
    return 0;
  }
};

// Records the monitor of the default output, `fragmentMs` per server fragment. An error
// when no audio server is reachable or it has no such source.
Result<std::unique_ptr<PcmSource>> OpenDesktopMonitor(int fragmentMs);

}  // namespace tolvex::audio
