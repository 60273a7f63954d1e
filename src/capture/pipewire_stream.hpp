// SPDX-License-Identifier: Apache-2.0
// PipeWireStream: one video stream of a desktop (a monitor shared by mutter, KWin or the
// desktop portal) received through libpipewire-0.3.
//
// The stream offers raw 32-bit formats only (BGRx, BGRA, RGBx, RGBA) in shared-memory
// buffers (MemFd, MemPtr), without DMA-BUF modifiers: compositors without a GPU then fall
// back to shared memory, and a producer that could only give DMA-BUF fails to negotiate
// instead of sending pictures this process cannot read. Each buffer that arrives is copied
// into the kept picture (rows of 4 × width bytes; a stride of 0 counts as 4 × width); the
// rows that differ from the previous picture are handed to the onChange callback, since
// compositors attach no damage of their own. A producer only sends a buffer when something
// was drawn, so a still screen costs nothing here.
//
// Lifecycle: Start() connects (to a socket or an fd the portal gave) and returns at once;
// the picture arrives on PipeWire's own thread. A stream that ends, fails or whose
// connection breaks reports lost() and stays lost; the owner makes a new one.
// Thread-safety: every public method may be called from any thread; onChange runs on
// PipeWire's thread and must not call back into the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/image.hpp"
#include "util/error.hpp"

namespace tolvex {

class PipeWireStream {
 public:
  struct Options {
    // Where the PipeWire daemon listens: an fd (from the portal's OpenPipeWireRemote, taken
    // over by the stream), or a socket path or name; both unset: the default daemon.
    int remoteFd = -1;
    std::string remote;
    // The node to read: a node id (mutter's PipeWireStreamAdded, KWin's created event), or
    // a node's name or serial as target.object.
    uint32_t nodeID = 0xffffffffu;
    std::string targetObject;
    std::string name = "tolvex-capture";
    // Changed rows of a new picture (whole = the size changed or it is the first one).
    std::function<void(const std::vector<RowRange>& rows, bool whole)> onChange;
  };

  // What the stream agreed on with its producer.
  struct Format {
    int width = 0, height = 0;
    PixelOrder order = PixelOrder::BGRX;
    uint32_t spaFormat = 0;  // SPA_VIDEO_FORMAT_*
  };

  static Result<std::unique_ptr<PipeWireStream>> Start(Options opts);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Waits until a picture arrived (true), or d passed or the stream was lost (false).
  bool WaitForPicture(std::chrono::milliseconds d);
  // Copies the rectangle (x, y, w, h) of the newest picture into dst at (dst_x, dst_y);
  // parts outside the picture or outside dst are left alone. Fails when no picture came yet.
  Error CopyTo(int x, int y, int w, int h, Image& dst, int dst_x = 0, int dst_y = 0);
  // The negotiated format (zero size before negotiation).
  Format format();
  // Pictures received so far.
  uint64_t pictures();
  // Why the stream is no longer usable; empty while it is.
  Error lost();

  struct State;

 private:
  explicit PipeWireStream(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace tolvex
