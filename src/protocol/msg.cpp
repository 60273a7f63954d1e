// SPDX-License-Identifier: Apache-2.0
// The control message's JSON and its type-1 frame.
#include "protocol/msg.hpp"

#include "protocol/frame.hpp"
#include "protocol/json_fields.hpp"

namespace tolvex {

using namespace json_fields;

namespace {

void putMonitor(std::string& out, const MonitorInfo& mi) {
  ObjectWriter w(out);
  w.Int("index", mi.Index, true);
  w.Str("name", mi.Name, true);
  w.Int("width", mi.Width, true);
  w.Int("height", mi.Height, true);
  w.Bool("primary", mi.Primary, true);
}

Error readMonitor(const json& v, MonitorInfo& mi) {
  if (!v.is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into MonitorInfo", v.type_name()));
  FieldReader r(v, "MonitorInfo");
  r.Int("index", mi.Index);
  r.Str("name", mi.Name);
  r.Int("width", mi.Width);
  r.Int("height", mi.Height);
  r.Bool("primary", mi.Primary);
  return r.err();
}

}  // namespace

Msg TypedMsg(std::string type, std::string session) {
  Msg m;
  m.Type = std::move(type);
  m.SessionID = std::move(session);
  return m;
}

std::string EncodeMsgJSON(const Msg& m) {
  std::string out;
  out.reserve(64 + m.PayloadB64.size() + m.ChunkData.size() + m.ClipboardText.size());
  {
    ObjectWriter w(out);
    w.Str("type", m.Type, true);
    w.Str("role", m.Role);
    w.Str("id", m.ID);
    w.Str("hostname", m.Hostname);
    w.Str("session_id", m.SessionID);
    w.Str("target", m.Target);
    w.Str("password", m.Password);
    w.Str("password_hash", m.PasswordHash);
    w.Str("payload_b64", m.PayloadB64);
    w.Str("error", m.Error);
    w.Str("clipboard_text", m.ClipboardText);
    w.Str("clipboard_type", m.ClipboardType);
    w.Str("file_id", m.FileID);
    w.Str("file_name", m.FileName);
    w.Int("file_size", m.FileSize);
    w.Str("file_hash", m.FileHash);
    w.Int("chunk_index", m.ChunkIndex);
    w.Int("chunk_total", m.ChunkTotal);
    w.Str("chunk_data", m.ChunkData);
    if (!m.Monitors.empty()) {
      w.Key("monitors");
      out += '[';
      for (size_t i = 0; i < m.Monitors.size(); ++i) {
        if (i > 0) out += ',';
        putMonitor(out, m.Monitors[i]);
      }
      out += ']';
    }
    w.Int("monitor_index", m.MonitorIndex);
    w.Bool("monitor_changed", m.MonitorChanged);
    w.Int("retry_after", m.RetryAfter);
  }
  return out;
}

std::string EncodeMsgFrame(const Msg& m) {
  std::string body = EncodeMsgJSON(m);
  auto h = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(body.size()));
  std::string frame;
  frame.reserve(HeaderSize + body.size());
  frame.append(reinterpret_cast<const char*>(h.data()), h.size());
  frame += body;
  return frame;
}

Result<Msg> DecodeMsgJSON(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed.ok() || !parsed->is_object()) return ErrInvalidJSON;
  const json& obj = *parsed;
  Msg m;
  FieldReader r(obj, "Msg");
  r.Str("type", m.Type);
  r.Str("role", m.Role);
  r.Str("id", m.ID);
  r.Str("hostname", m.Hostname);
  r.Str("session_id", m.SessionID);
  r.Str("target", m.Target);
  r.Str("password", m.Password);
  r.Str("password_hash", m.PasswordHash);
  r.Str("payload_b64", m.PayloadB64);
  r.Str("error", m.Error);
  r.Str("clipboard_text", m.ClipboardText);
  r.Str("clipboard_type", m.ClipboardType);
  r.Str("file_id", m.FileID);
  r.Str("file_name", m.FileName);
  r.Int("file_size", m.FileSize);
  r.Str("file_hash", m.FileHash);
  r.Int("chunk_index", m.ChunkIndex);
  r.Int("chunk_total", m.ChunkTotal);
  r.Str("chunk_data", m.ChunkData);
  if (const json* mons = r.find("monitors")) {
    if (!mons->is_array()) {
      r.mismatch(*mons, "monitors", "[]MonitorInfo");
    } else {
      m.Monitors.resize(mons->size());
      for (size_t i = 0; i < mons->size(); ++i) r.Fail(readMonitor((*mons)[i], m.Monitors[i]));
    }
  }
  r.Int("monitor_index", m.MonitorIndex);
  r.Bool("monitor_changed", m.MonitorChanged);
  r.Int("retry_after", m.RetryAfter);
  if (!r.err().ok()) return ErrInvalidJSON;
  return m;
}

}  // namespace tolvex
