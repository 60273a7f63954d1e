// SPDX-License-Identifier: Apache-2.0
// The control message: one JSON record per type-1 frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/monitor.hpp"
#include "util/error.hpp"

namespace tolvex {

// One flat record for every message type; a message uses only the keys its type needs.
// JSON keys in this order: type, role, id, hostname, session_id, target, password,
// password_hash, payload_b64, error, clipboard_text, clipboard_type, file_id, file_name,
// file_size, file_hash, chunk_index, chunk_total, chunk_data, monitors, monitor_index,
// monitor_changed, retry_after. Every key but "type" is left out when empty (0, false, "", no monitors).
struct Msg {
  std::string Type;
  std::string Role;
  std::string ID;
  std::string Hostname;
  std::string SessionID;
  std::string Target;
  std::string Password;  // part of the record; never set by this system
  std::string PasswordHash;
  std::string PayloadB64;
  std::string Error;  // "err": the reason
  std::string ClipboardText;
  std::string ClipboardType;
  std::string FileID;
  std::string FileName;
  int64_t FileSize = 0;
  std::string FileHash;
  int64_t ChunkIndex = 0;
  int64_t ChunkTotal = 0;
  std::string ChunkData;
  std::vector<MonitorInfo> Monitors;
  int64_t MonitorIndex = 0;
  bool MonitorChanged = false;
  // "err" refusing a viewer for a time: whole seconds until it may try again (readers that
  // do not know the key ignore it).
  int64_t RetryAfter = 0;

  bool operator==(const Msg&) const = default;
};

// A message of `type`, for `session` when one is given; every other field empty.
Msg TypedMsg(std::string type, std::string session = {});

// Compact JSON in the fixed key order. Invalid UTF-8 in a text is replaced by U+FFFD.
std::string EncodeMsgJSON(const Msg& m);
// Strict decoding into a fresh Msg: the text must be one JSON object; a key's value must have
// its field's JSON kind (null leaves the field empty) and fit its range. Unknown keys are
// ignored. Any failure gives ErrInvalidJSON.
Result<Msg> DecodeMsgJSON(std::string_view json);

// Header + JSON of m: one whole type-1 frame.
std::string EncodeMsgFrame(const Msg& m);

}  // namespace tolvex
