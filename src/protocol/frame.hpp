// SPDX-License-Identifier: Apache-2.0
// The frame format between a node (host, test client, console) and the gateway relay.
//
// Every frame is an 11-byte header ("TOLV", version 00 01, frame type, big-endian payload
// length 1..8 MiB) followed by the payload: a JSON control message (frame type 1, see msg.hpp)
// or a binary screen frame (frame type 2: session-ID length byte, session ID, JPEG). The
// header codec works on byte buffers, so the gateway's asynchronous reader uses it too.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/error.hpp"

namespace tolvex {

inline constexpr uint32_t ProtocolMagic = 0x544F4C56;  // "TOLV"
inline constexpr uint16_t ProtocolVersion = 1;
inline constexpr uint32_t MaxFrameSize = 8 * 1024 * 1024;  // largest payload accepted
inline constexpr size_t HeaderSize = 11;

inline constexpr std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);

inline constexpr uint8_t FrameTypeJSON = 1;
inline constexpr uint8_t FrameTypeBinaryScreen = 2;
// A host's sound for a viewer that asked for it ("audio_start"): the same session prefix as
// a screen frame, then the body of audio/viewer_audio.hpp. Written only to viewers that
// asked, so nodes that do not know it never get one.
inline constexpr uint8_t FrameTypeBinaryAudio = 3;
// Largest body of a sound frame after its session prefix (an Opus packet is at most 1,275
// bytes); larger ones are dropped by the gateway.
inline constexpr size_t MaxAudioBody = 1500;
inline constexpr uint8_t FrameTypeError = 255;  // reserved, never written

inline const Error ErrInvalidMagic = Error::New("invalid protocol magic");
inline const Error ErrInvalidVersion = Error::New("unsupported protocol version");
inline const Error ErrInvalidFrameSize = Error::New("invalid frame size");
inline const Error ErrInvalidJSON = Error::New("invalid JSON payload");


struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
};

std::array<uint8_t, HeaderSize> EncodeHeader(uint8_t frameType, uint32_t length);
// Validates in this order: magic (ErrInvalidMagic), version (ErrInvalidVersion),
// length 1..MaxFrameSize (ErrInvalidFrameSize).
Result<FrameHeader> ParseHeader(const uint8_t* bytes /* HeaderSize bytes */);

}  // namespace tolvex
