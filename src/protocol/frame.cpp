// SPDX-License-Identifier: Apache-2.0
// The frame header codec.
#include "protocol/frame.hpp"

namespace tolvex {

std::array<uint8_t, HeaderSize> EncodeHeader(uint8_t frameType, uint32_t length) {
  return {static_cast<uint8_t>(ProtocolMagic >> 24), static_cast<uint8_t>(ProtocolMagic >> 16),
          static_cast<uint8_t>(ProtocolMagic >> 8),  static_cast<uint8_t>(ProtocolMagic),
          static_cast<uint8_t>(ProtocolVersion >> 8), static_cast<uint8_t>(ProtocolVersion),
          frameType,
          static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length)};
}

Result<FrameHeader> ParseHeader(const uint8_t* b) {
  uint32_t magic = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  if (magic != ProtocolMagic) return ErrInvalidMagic;
  uint16_t version = static_cast<uint16_t>((b[4] << 8) | b[5]);
  if (version != ProtocolVersion) return ErrInvalidVersion;
  uint32_t length = (uint32_t{b[7]} << 24) | (uint32_t{b[8]} << 16) | (uint32_t{b[9]} << 8) | b[10];
  if (length == 0 || length > MaxFrameSize) return ErrInvalidFrameSize;
  return FrameHeader{b[6], length};
}

}  // namespace tolvex
