// SPDX-License-Identifier: Apache-2.0
// JSON of the protocol's records, shared by the control message and the data frame: a writer
// with a fixed key order that leaves empty keys out, and a strict reader that checks each
// value's kind and range. Internal to the protocol library.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tolvex::json_fields {

using nlohmann::json;

inline void putString(std::string& out, std::string_view s) {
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

// Values nested deeper than any field of our records are dropped while parsing, so a
// hostile payload of nested brackets costs no memory beyond the text itself.
constexpr int kMaxKeptDepth = 4;

inline Result<json> parseJSON(std::string_view text) {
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

}  // namespace tolvex::json_fields
