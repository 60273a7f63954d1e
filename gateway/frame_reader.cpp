// SPDX-License-Identifier: Apache-2.0
#include "frame_reader.hpp"

#include <algorithm>

namespace tolvex::gateway {

size_t FrameReader::Buffered() const {
  return headHave_ + payload_.size() + (pending_.size() - pendingPos_) + (ready_ ? ready_->payload->size() : 0);
}

Error FrameReader::Feed(const uint8_t* data, size_t n) {
  if (!failed_.ok()) return failed_;
  if (pendingPos_ == pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
  }
  pending_.append(reinterpret_cast<const char*>(data), n);
  return parse();
}

std::optional<FrameReader::Frame> FrameReader::Next() {
  if (!ready_ && failed_.ok()) (void)parse();
  std::optional<Frame> out = std::move(ready_);
  ready_.reset();
  return out;
}

// Parses pending bytes until one frame is ready (it is held until Next takes it) or the
// bytes run out. Frames are handed out one at a time so that a limit changed between two
// frames (after "hello") applies to the next one.
Error FrameReader::parse() {
  size_t pos = pendingPos_;
  while (!ready_ && pos < pending_.size()) {
    if (!inPayload_) {
      size_t take = std::min(HeaderSize - headHave_, pending_.size() - pos);
      std::copy_n(pending_.data() + pos, take, head_ + headHave_);
      headHave_ += take;
      pos += take;
      if (headHave_ < HeaderSize) break;
      auto h = ParseHeader(head_);
      headHave_ = 0;
      if (!h.ok()) {
        failed_ = h.error();
        break;
      }
      if (h->length > maxPayload_) {
        failed_ = Errorf("frame of {} bytes is over the limit of {}", h->length, maxPayload_);
        break;
      }
      inPayload_ = true;
      type_ = h->type;
      want_ = h->length;
      payload_.clear();
    }
    size_t take = std::min<size_t>(want_ - payload_.size(), pending_.size() - pos);
    payload_.append(pending_.data() + pos, take);
    pos += take;
    if (payload_.size() == want_) {
      ready_ = Frame{type_, std::make_shared<const std::string>(std::move(payload_))};
      payload_ = std::string();
      inPayload_ = false;
    }
  }
  pendingPos_ = pos;
  if (pendingPos_ == pending_.size()) {
    pendingPos_ = 0;
    if (pending_.capacity() > (4u << 10)) {  // an idle link keeps no large buffer
      pending_ = std::string();
    } else {
      pending_.clear();
    }
  }
  return failed_;
}

}  // namespace tolvex::gateway
