// SPDX-License-Identifier: Apache-2.0
// Data frames: input events and the screen size travel as `DataFrame`s, JSON, then base64,
// inside the "payload_b64" of a "data" message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tolvex {

using FrameType = uint8_t;
inline constexpr FrameType FrameTypeScreen = 1;
inline constexpr FrameType FrameTypeMouse = 2;
inline constexpr FrameType FrameTypeKeyboard = 3;
inline constexpr FrameType FrameTypeClipboard = 4;  // reserved
inline constexpr FrameType FrameTypeInfo = 5;
// Region updates (viewer -> host): the viewer takes them (Version = 1); the last update it
// painted (Seq, cumulative); it asks for a keyframe.
inline constexpr FrameType FrameTypeUpdates = 6;
inline constexpr FrameType FrameTypeUpdateAck = 7;
inline constexpr FrameType FrameTypeRefresh = 8;

// JSON keys in order: type, ts (both always written), data (base64), mx, my, mb, ma, kc, kch,
// ka, ks, kctrl, kalt, w, h, seq, ver; every other key left out when empty.
struct DataFrame {
  FrameType Type = 0;
  int64_t Timestamp = 0;  // ms since 1970-01-01 UTC
  std::string Data;       // raw bytes
  int64_t MouseX = 0;
  int64_t MouseY = 0;
  int64_t MouseBtn = 0;     // press/release: button; scroll: <0 down, >=0 up
  int64_t MouseAction = 0;  // 0 move, 1 press, 2 release, 3 scroll
  int64_t KeyCode = 0;      // browser key code
  std::string KeyChar;
  int64_t KeyAction = 0;  // 0 release, 1 press
  bool KeyShift = false;
  bool KeyCtrl = false;
  bool KeyAlt = false;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Seq = 0;      // "seq"
  int64_t Version = 0;  // "ver"

  bool operator==(const DataFrame&) const = default;
};

std::string DataFrameJSON(const DataFrame& df);
// JSON, then standard padded base64. Cannot fail for this record.
Result<std::string> EncodeDataFrame(const DataFrame& df);
// Strict base64, then strict JSON into a fresh record. Returns the failing decoder's error,
// e.g. "illegal base64 data at input byte 3", "unexpected end of JSON input",
// "json: cannot unmarshal number 300 into DataFrame.type of type uint8".
Result<DataFrame> DecodeDataFrame(std::string_view b64);

}  // namespace tolvex
