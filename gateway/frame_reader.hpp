// SPDX-License-Identifier: Apache-2.0
// Cuts the bytes a link receives into whole frames. The buffer grows with the bytes that
// have arrived, never by what a header announces, so a peer that sends a header for
// 8 MiB and nothing more costs the gateway no more than what it really sent. The largest
// payload accepted is set per stage: small before the node's "hello" is accepted, the
// protocol's limit after it.
// Thread-safety: none; a link uses its reader from its own strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/frame.hpp"
#include "util/error.hpp"

namespace tolvex::gateway {

class FrameReader {
 public:
  // Largest payload before "hello" is accepted.
  static constexpr uint32_t kPreHelloMax = 64u << 10;

  struct Frame {
    uint8_t type = 0;
    std::shared_ptr<const std::string> payload;
  };

  explicit FrameReader(uint32_t maxPayload = kPreHelloMax) : maxPayload_(maxPayload) {}

  // Takes bytes as they arrive. Returns an error (the link must close) for a bad header
  // or a frame over the current limit; frames completed so far stay available.
  Error Feed(const uint8_t* data, size_t n);
  // The next whole frame, if one is complete.
  std::optional<Frame> Next();
  // Frames announced after this call may be up to maxPayload bytes (applies to the
  // frame whose header has not been read yet).
  void SetMaxPayload(uint32_t maxPayload) { maxPayload_ = maxPayload; }
  uint32_t maxPayload() const { return maxPayload_; }
  // The error that stopped the reader, if any.
  const Error& error() const { return failed_; }
  // Bytes held for frames not yet complete or not yet taken.
  size_t Buffered() const;

 private:
  Error parse();

  uint32_t maxPayload_;
  uint8_t head_[HeaderSize] = {};
  size_t headHave_ = 0;
  bool inPayload_ = false;
  uint8_t type_ = 0;
  uint32_t want_ = 0;
  std::string payload_;  // grows as bytes arrive
  std::string pending_;  // bytes fed; those from pendingPos_ on are not parsed yet
  size_t pendingPos_ = 0;
  std::optional<Frame> ready_;
  Error failed_;
};

}  // namespace tolvex::gateway
