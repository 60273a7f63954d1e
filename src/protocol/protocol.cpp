// Frame header, control-message JSON, data frames, and the frame-level read/write helpers.
#include "protocol/protocol.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/codec.hpp"

namespace tolvex {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Header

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

// ---------------------------------------------------------------------------------------------
// JSON writing by hand: fixed key order, empty keys left out.

namespace {

void putString(std::string& out, std::string_view s) {
  // Base64 chunks and most texts are plain printable ASCII: copy them straight through, since
  // the general writer below costs a copy and a per-byte UTF-8 check (it dominated file sends).
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // nlohmann escapes like any JSON writer and replaces invalid UTF-8 with U+FFFD.
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  void Str(const char* key, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    Key(key);
    putString(out_, v);
  }
  void Int(const char* key, int64_t v, bool always = false) {
    if (v == 0 && !always) return;
    Key(key);
    out_ += std::to_string(v);
  }
  void Bool(const char* key, bool v, bool always = false) {
    if (!v && !always) return;
    Key(key);
    out_ += v ? "true" : "false";
  }
  void Key(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void putMonitor(std::string& out, const MonitorInfo& mi) {
  ObjectWriter w(out);
  w.Int("index", mi.Index, true);
  w.Str("name", mi.Name, true);
  w.Int("width", mi.Width, true);
  w.Int("height", mi.Height, true);
  w.Bool("primary", mi.Primary, true);
}

}  // namespace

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

std::string DataFrameJSON(const DataFrame& df) {
  std::string out;
  out.reserve(48 + df.Data.size() * 4 / 3 + df.KeyChar.size());
  ObjectWriter w(out);
  w.Int("type", df.Type, true);
  w.Int("ts", df.Timestamp, true);
  if (!df.Data.empty()) {
    w.Key("data");
    out += '"';
    out += Base64Encode(df.Data);  // the base64 alphabet needs no escaping
    out += '"';
  }
  w.Int("mx", df.MouseX);
  w.Int("my", df.MouseY);
  w.Int("mb", df.MouseBtn);
  w.Int("ma", df.MouseAction);
  w.Int("kc", df.KeyCode);
  w.Str("kch", df.KeyChar);
  w.Int("ka", df.KeyAction);
  w.Bool("ks", df.KeyShift);
  w.Bool("kctrl", df.KeyCtrl);
  w.Bool("kalt", df.KeyAlt);
  w.Int("w", df.Width);
  w.Int("h", df.Height);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Strict JSON reading

namespace {

// Values nested deeper than any field of our records are dropped while parsing, so a
// hostile payload of nested brackets costs no memory beyond the text itself.
constexpr int kMaxKeptDepth = 4;

Result<json> parseJSON(std::string_view text) {
  auto keepShallow = [](int depth, json::parse_event_t, json&) { return depth <= kMaxKeptDepth; };
  try {
    return json::parse(text.begin(), text.end(), keepShallow, /*allow_exceptions=*/true);
  } catch (const json::exception& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::New("unexpected end of JSON input");
    }
    std::string what = e.what();
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return Error::New("invalid JSON: " + what);
  }
}

// Reads fields of one JSON object into a record, checking each value's kind and range. The
// first mismatch is kept and every later call is a no-op.
class FieldReader {
 public:
  FieldReader(const json& obj, const char* record) : obj_(obj), record_(record) {}

  void Str(const char* key, std::string& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->get_ref<const std::string&>();
  }
  void Int(const char* key, int64_t& out) {
    const json* v = find(key);
    if (!v) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      mismatch(*v, key, "int64");
    }
  }
  void Byte(const char* key, uint8_t& out) {
    const json* v = find(key);
    if (!v) return;
    if (v->is_number_unsigned() && v->get<uint64_t>() <= 255) {
      out = static_cast<uint8_t>(v->get<uint64_t>());
    } else {
      mismatch(*v, key, "uint8");
    }
  }
  void Bool(const char* key, bool& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(*v, key, "bool");
    out = v->get<bool>();
  }
  // The value of key when it is present and not null (null leaves a field empty).
  const json* find(const char* key) {
    if (!err_.ok()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }
  void mismatch(const json& v, const char* key, const char* type) {
    std::string kind = v.is_number() ? "number " + v.dump() : v.is_boolean() ? "bool" : v.type_name();
    Fail(Error::New(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", kind, record_, key, type)));
  }
  const Error& err() const { return err_; }

 private:
  const json& obj_;
  const char* record_;
  Error err_;
};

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
  if (!r.err().ok()) return ErrInvalidJSON;
  return m;
}

Result<std::string> EncodeDataFrame(const DataFrame& df) { return Base64Encode(DataFrameJSON(df)); }

Result<DataFrame> DecodeDataFrame(std::string_view b64) {
  auto raw = Base64Decode(b64);
  if (!raw.ok()) return raw.error();
  auto parsed = parseJSON(*raw);
  if (!parsed.ok()) return parsed.error();
  const json& obj = *parsed;
  if (!obj.is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into DataFrame", obj.type_name()));
  DataFrame df;
  FieldReader r(obj, "DataFrame");
  r.Byte("type", df.Type);
  r.Int("ts", df.Timestamp);
  if (const json* d = r.find("data")) {
    if (!d->is_string()) {
      r.mismatch(*d, "data", "[]byte");
    } else {
      auto bytes = Base64Decode(d->get_ref<const std::string&>());
      if (!bytes.ok()) r.Fail(bytes.error());
      else df.Data = std::move(*bytes);
    }
  }
  r.Int("mx", df.MouseX);
  r.Int("my", df.MouseY);
  r.Int("mb", df.MouseBtn);
  r.Int("ma", df.MouseAction);
  r.Int("kc", df.KeyCode);
  r.Str("kch", df.KeyChar);
  r.Int("ka", df.KeyAction);
  r.Bool("ks", df.KeyShift);
  r.Bool("kctrl", df.KeyCtrl);
  r.Bool("kalt", df.KeyAlt);
  r.Int("w", df.Width);
  r.Int("h", df.Height);
  if (!r.err().ok()) return r.err();
  return df;
}

// ---------------------------------------------------------------------------------------------
// Frames on a stream

Error readFull(Stream& s, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(buf + got, n - got);
    if (!r.ok()) {
      if (got > 0 && Is(r.error(), ErrEOF)) return ErrUnexpectedEOF;
      return r.error();
    }
    got += *r;
  }
  return {};
}

Error writeHeader(Stream& w, uint8_t frameType, uint32_t length) {
  auto h = EncodeHeader(frameType, length);
  return w.Write(h.data(), h.size());
}

Result<FrameHeader> readHeader(Stream& r) {
  uint8_t b[HeaderSize];
  if (Error err = readFull(r, b, sizeof b)) return err;
  return ParseHeader(b);
}

Error writeMsg(Stream& conn, const Msg& m, std::chrono::nanoseconds timeout) {
  std::string body = EncodeMsgJSON(m);
  if (body.size() > std::numeric_limits<uint32_t>::max()) return Error::New("message too large");
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
  // Header and JSON leave in one write: the same bytes, one system call (one TLS record).
  auto h = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(body.size()));
  body.insert(body.begin(), h.begin(), h.end());
  return conn.Write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

Result<Msg> readMsg(Stream& conn, std::chrono::nanoseconds timeout) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  auto h = readHeader(conn);
  if (!h.ok()) return h.error();
  if (h->type != FrameTypeJSON) return ErrInvalidJSON;
  // The buffer grows with the bytes that actually arrive, so a header alone cannot make the
  // reader hold megabytes.
  constexpr size_t kPiece = 64 * 1024;
  std::string payload;
  while (payload.size() < h->length) {
    size_t old = payload.size();
    payload.resize(old + std::min<size_t>(kPiece, h->length - old));
    if (Error err = readFull(conn, reinterpret_cast<uint8_t*>(payload.data()) + old, payload.size() - old)) {
      return Is(err, ErrEOF) && old > 0 ? ErrUnexpectedEOF : err;
    }
  }
  return DecodeMsgJSON(payload);
}

}  // namespace tolvex
