// SPDX-License-Identifier: Apache-2.0
#include "protocol/frame_io.hpp"
#include "protocol/gateway_conn.hpp"
#include "protocol/ping_tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "util/codec.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Two connected stream sockets: `local` is wrapped as a Stream, `peer` stays a raw fd the test
// reads and writes directly.
struct SocketPair {
  // Owns the stream's end of the pair. Tests move it into a GatewayConn, after which the
  // SocketPair no longer owns that descriptor.
  std::unique_ptr<Stream> local;
  // Raw descriptor for the other end. It is set to -1 once closed, so the destructor skips it.
  int peer = -1;
  SocketPair() {
    int fds[2];
    // There is no fallback: a test cannot run without the pair, so failing to create it ends the
    // process.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    local = NewSocketStream(fds[0]);
    peer = fds[1];
  }
  // Only the peer is closed here. The local descriptor belongs to the Stream, whose own destructor
  // closes it.
  ~SocketPair() {
    if (peer >= 0) close(peer);
  }
  // The size comparison fails the calling test on a short write instead of silently sending part
  // of the bytes.
  void Send(std::string_view bytes) const { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // std::exchange marks the descriptor -1 before closing it, so the destructor will not close a
  // number that may already be reused.
  void ClosePeer() { close(std::exchange(peer, -1)); }
  // Everything the peer can read within a short quiet period.
  std::string Drain() const {
    // Reads until 100 ms pass with nothing readable, or until end of stream or an error. A frame
    // still being written more slowly than that would be cut short.
    std::string out;
    char buf[65536];
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      ssize_t n = read(peer, buf, sizeof buf);
      // Zero means the other end closed; a negative value is a read error. Both end the drain with
      // whatever was collected so far.
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
};

// Copies the encoder's byte array into a std::string, so expected wire bytes can be built by
// concatenation and compared directly with Drain() output.
std::string Header(uint8_t type, uint32_t len) {
  auto h = EncodeHeader(type, len);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// Each int is narrowed to char, so values such as 0xFF and 0x80 become single raw bytes. Only the
// low eight bits are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Header

TEST(FrameHeader, PingMessageBytes) {
  SocketPair sp;
  Msg ping;
  ping.Type = "ping";
  ASSERT_TRUE(writeMsg(*sp.local, ping).ok());
  // The last four header bytes hold a big-endian length: 0x0000000F is 15, the byte count of
  // {"type":"ping"}. The type byte 0x01 matches the JSON-message type used in the table below.
  EXPECT_EQ(sp.Drain(), Bytes({0x54, 0x4F, 0x4C, 0x56, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0F}) + R"({"type":"ping"})");
}

// Each case is checked twice: by ParseHeader on a raw buffer and by readHeader on a socket. This
// keeps the two paths from drifting apart.
TEST(FrameHeader, ValidationTable) {
  struct Case {
    const char* name;
    std::string bytes;
    Error want;  // success when empty
    uint8_t type = 0;
    uint32_t length = 0;
  };
  // Shared valid prefix of magic and version, so each valid case adds only a type byte and a
  // four-byte big-endian length.
  const std::string ok = "TOLV" + Bytes({0, 1});
  // Lengths are big-endian. For example, {0, 0x80, 0, 0} is 0x00800000 = 8388608, which is
  // accepted, while 8388609 and 0 are rejected, so the valid range is 1..8388608. The last three
  // cases fix the order of checks: magic first, then version, then size.
  std::vector<Case> cases = {
      {"smallest", ok + Bytes({1, 0, 0, 0, 1}), {}, 1, 1},
      {"largest", ok + Bytes({2, 0, 0x80, 0, 0}), {}, 2, 8388608},
      {"reserved type passes the header check", ok + Bytes({255, 0, 0, 0, 5}), {}, 255, 5},
      {"zero length", ok + Bytes({1, 0, 0, 0, 0}), ErrInvalidFrameSize},
      {"one above the largest", ok + Bytes({1, 0, 0x80, 0, 1}), ErrInvalidFrameSize},
      {"huge length", ok + Bytes({1, 0xFF, 0xFF, 0xFF, 0xFF}), ErrInvalidFrameSize},
      {"version 2", "TOLV" + Bytes({0, 2, 1, 0, 0, 0, 1}), ErrInvalidVersion},
      {"version 256", "TOLV" + Bytes({1, 0, 1, 0, 0, 0, 1}), ErrInvalidVersion},
      {"bad magic", "TOLX" + Bytes({0, 1, 1, 0, 0, 0, 1}), ErrInvalidMagic},
      {"magic reported before version and size", "XXXX" + Bytes({0, 9, 1, 0, 0, 0, 0}), ErrInvalidMagic},
      {"version reported before size", "TOLV" + Bytes({0, 0, 1, 0, 0, 0, 0}), ErrInvalidVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must be exactly one header long (4 magic + 2 version + 1 type + 4 length = 11
    // bytes). Otherwise ParseHeader would read past the buffer or ignore bytes.
    ASSERT_EQ(c.bytes.size(), HeaderSize);
    auto parsed = ParseHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()));
    if (c.want.ok()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      EXPECT_EQ(parsed->type, c.type);
      EXPECT_EQ(parsed->length, c.length);
      // Valid headers must also re-encode to the same bytes, which ties EncodeHeader's byte order
      // to ParseHeader's.
      EXPECT_EQ(Header(c.type, c.length), c.bytes);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_TRUE(Is(parsed.error(), c.want)) << parsed.error().text();
    }
    // The same answer through a stream.
    SocketPair sp;
    sp.Send(c.bytes);
    auto viaStream = readHeader(*sp.local);
    // For valid cases only success is compared; type and length through the stream are covered by
    // the ParseHeader branch above.
    EXPECT_EQ(viaStream.ok(), c.want.ok());
    if (!c.want.ok()) {
      EXPECT_TRUE(Is(viaStream.error(), c.want));
    }
  }
}

// The texts are compared exactly, so changing a message here changes what callers see in error
// strings.
TEST(FrameHeader, FixedErrorTexts) {
  EXPECT_EQ(ErrInvalidMagic.text(), "invalid protocol magic");
  EXPECT_EQ(ErrInvalidVersion.text(), "unsupported protocol version");
  EXPECT_EQ(ErrInvalidFrameSize.text(), "invalid frame size");
  EXPECT_EQ(ErrInvalidJSON.text(), "invalid JSON payload");
}

// ---------------------------------------------------------------------------------------------
// readMsg on a stream

TEST(ReadMsg, FrameOutcomes) {
  struct Case {
    const char* name;
    std::string bytes;
    Error want;
    bool closePeer = true;
  };
  std::string helloJSON = R"({"type":"hello","extra":{"nested":[1,2]}})";
  // Frame types other than the JSON-message type (2 and 255) are reported as ErrInvalidJSON.
  // Ending after zero payload bytes gives ErrEOF, while ending partway through a header or payload
  // gives ErrUnexpectedEOF. The 70000-byte case shows that a maximal announced length is read
  // rather than refused.
  std::vector<Case> cases = {
      {"ok with an unknown key", Header(1, helloJSON.size()) + helloJSON, {}},
      {"screen frame", Header(2, 3) + "abc", ErrInvalidJSON},
      {"reserved error frame", Header(255, 1) + "x", ErrInvalidJSON},
      {"not JSON", Header(1, 3) + "abc", ErrInvalidJSON},
      {"type is a number", Header(1, 10) + R"({"type":5})", ErrInvalidJSON},
      {"JSON array", Header(1, 2) + "[]", ErrInvalidJSON},
      {"nothing at all", "", ErrEOF},
      {"half a header", "TOLV\x00", ErrUnexpectedEOF},
      {"payload cut short", Header(1, 20) + R"({"type")", ErrUnexpectedEOF},
      {"largest payload announced, little sent", Header(1, MaxFrameSize) + std::string(70000, ' '), ErrUnexpectedEOF},
      {"header only", Header(1, 20), ErrEOF},
      {"bad magic", "ABCD" + Bytes({0, 1, 1, 0, 0, 0, 2}) + "{}", ErrInvalidMagic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    sp.Send(c.bytes);
    // Closing the peer makes every short input end in EOF instead of blocking the read forever.
    sp.ClosePeer();
    auto m = readMsg(*sp.local);
    if (c.want.ok()) {
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->Type, "hello");
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_TRUE(Is(m.error(), c.want)) << m.error().text();
    }
  }
}

TEST(ReadMsg, DeadlineCoversHeaderAndPayload) {
  SocketPair sp;
  // A header arrives, the payload never does: the one deadline still ends the read.
  sp.Send(Header(1, 15));
  auto start = std::chrono::steady_clock::now();
  // The 150 ms budget is shared by the header and the payload. The header arrives at once, so the
  // timeout can only come from the payload wait.
  auto m = readMsg(*sp.local, 150ms);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrIOTimeout));
  // The text is checked as well as the error kind, because the stream wraps errors with an address
  // prefix.
  EXPECT_THAT(m.error().text(), HasSubstr("i/o timeout"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(ReadMsg, WritesAndReadsBackToBack) {
  SocketPair sp;
  // A second Stream on a duplicate descriptor, so it and the SocketPair each close their own copy.
  auto other = NewSocketStream(dup(sp.peer));
  for (int i = 0; i < 50; ++i) {
    Msg m;
    m.Type = "file_chunk";
    m.ChunkIndex = i;
    // Payloads grow by 100 bytes per round, up to 4900 at i = 49. Each message is read back before
    // the next is written, so the socket buffer never fills.
    m.ChunkData = std::string(size_t(i) * 100, 'a');
    ASSERT_TRUE(writeMsg(*other, m).ok());
    auto got = readMsg(*sp.local);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, m);
  }
}

// ---------------------------------------------------------------------------------------------
// Msg JSON

Msg FullMsg() {
  // Sets every field to a non-zero, non-empty value, so no key is left out when encoded. It is
  // used both for key order and for the round trip.
  Msg m;
  m.Type = "t";
  m.Role = "host";
  m.ID = "id1";
  m.Hostname = "pc";
  m.SessionID = "s1";
  m.Target = "h2";
  m.Password = "pw";
  m.PasswordHash = "ph";
  m.PayloadB64 = "cGF5";
  m.Error = "oops";
  // Non-ASCII text, an embedded quote and a newline exercise escaping and UTF-8 handling.
  m.ClipboardText = "çğ \"q\"\n";
  m.ClipboardType = "text";
  m.FileID = "f";
  m.FileName = "a.txt";
  // A negative size checks that file_size is signed on both encode and decode.
  m.FileSize = -5;
  m.FileHash = "hh";
  m.ChunkIndex = 3;
  m.ChunkTotal = 4;
  m.ChunkData = "ZGF0YQ==";
  // The aggregate order is index, name, width, height, primary, matching the keys in the expected
  // JSON.
  m.Monitors = {{0, "Ekran 1", 1920, 1080, true}, {1, "Ekran 2", 1280, 1024, false}};
  m.MonitorIndex = 1;
  m.MonitorChanged = true;
  return m;
}

TEST(MsgJSON, EncodeTable) {
  struct Case {
    const char* name;
    Msg msg;
    std::string want;
  };
  Msg ping;
  ping.Type = "ping";
  Msg empty;
  Msg changed;
  changed.Type = "monitor_changed";
  changed.SessionID = "s";
  // MonitorIndex 0 equals the default, so it is omitted from the output. Only "type" is written
  // even when empty.
  changed.MonitorIndex = 0;
  changed.MonitorChanged = true;
  Msg hello;
  hello.Type = "hello";
  hello.PasswordHash = "abc";
  hello.ID = "123";
  hello.Role = "host";
  Msg badUtf8;
  badUtf8.Type = "clipboard";
  // The literal is split so that 'b' is not taken as a third hex digit of the \xff escape.
  badUtf8.ClipboardText = "a\xff" "b";
  // The expected output fixes the key order regardless of the order the test assigns fields in.
  // Invalid UTF-8 bytes are replaced by U+FFFD (EF BF BD).
  std::vector<Case> cases = {
      {"ping", ping, R"({"type":"ping"})"},
      {"type always written", empty, R"({"type":""})"},
      {"display 0 travels without its index", changed, R"({"type":"monitor_changed","session_id":"s","monitor_changed":true})"},
      {"fixed key order", hello, R"({"type":"hello","role":"host","id":"123","password_hash":"abc"})"},
      {"invalid UTF-8 replaced", badUtf8, "{\"type\":\"clipboard\",\"clipboard_text\":\"a\xEF\xBF\xBD" "b\"}"},
      {"every key",
       FullMsg(),
       R"({"type":"t","role":"host","id":"id1","hostname":"pc","session_id":"s1","target":"h2","password":"pw",)"
       R"("password_hash":"ph","payload_b64":"cGF5","error":"oops","clipboard_text":"çğ \"q\"\n","clipboard_type":"text",)"
       R"("file_id":"f","file_name":"a.txt","file_size":-5,"file_hash":"hh","chunk_index":3,"chunk_total":4,)"
       R"("chunk_data":"ZGF0YQ==","monitors":[{"index":0,"name":"Ekran 1","width":1920,"height":1080,"primary":true},)"
       R"({"index":1,"name":"Ekran 2","width":1280,"height":1024,"primary":false}],"monitor_index":1,"monitor_changed":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeMsgJSON(c.msg), c.want);
  }
}

// Requires DecodeMsgJSON to restore every field FullMsg sets, including the nested monitors.
TEST(MsgJSON, RoundTripsEveryField) {
  auto m = DecodeMsgJSON(EncodeMsgJSON(FullMsg()));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, FullMsg());
}

TEST(MsgJSON, DecodeAccepts) {
  // Covers surrounding whitespace, null read as an empty string, an unknown key with nested arrays
  // skipped, and both int64 extremes.
  auto m = DecodeMsgJSON(R"( {"type":"monitor_changed","session_id":null,"monitor_changed":true,"zzz":[{"a":1}],
                             "chunk_total":9223372036854775807,"file_size":-9223372036854775808} )");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, "monitor_changed");
  EXPECT_EQ(m->MonitorIndex, 0);
  EXPECT_TRUE(m->MonitorChanged);
  EXPECT_EQ(m->SessionID, "");
  EXPECT_EQ(m->ChunkTotal, INT64_MAX);
  EXPECT_EQ(m->FileSize, INT64_MIN);
  // An object without "type" is still valid; the missing key reads as empty.
  auto noType = DecodeMsgJSON("{}");
  ASSERT_TRUE(noType.ok());
  EXPECT_EQ(noType->Type, "");
}

TEST(MsgJSON, DecodeRejects) {
  // Wrong JSON kinds, fractional or exponent numbers for integers, 9223372036854775808 (one above
  // INT64_MAX), trailing text, truncation and invalid UTF-8 all map to the single ErrInvalidJSON.
  const char* cases[] = {
      "",
      "   ",
      "null",
      "[]",
      "\"hello\"",
      "42",
      R"({"type":5})",
      R"({"type":true})",
      R"({"chunk_index":"3"})",
      R"({"chunk_index":1.5})",
      R"({"chunk_index":1e3})",
      R"({"file_size":9223372036854775808})",
      R"({"monitor_changed":"true"})",
      R"({"monitor_changed":1})",
      R"({"monitors":{}})",
      R"({"monitors":[1]})",
      R"({"monitors":[{"index":"0"}]})",
      R"({"monitors":[{"primary":0}]})",
      R"({"type":"ping"} x)",
      R"({"type":"ping")",
      "{\"type\":\"a\xff\"}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto m = DecodeMsgJSON(c);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(Is(m.error(), ErrInvalidJSON));
  }
}

TEST(MsgJSON, DeepNestingInUnknownKeyIsHarmless) {
  // 100000 levels of nesting inside a skipped key must parse. The same depth as the value of
  // "type" must be rejected rather than accepted.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto m = DecodeMsgJSON(R"({"type":"x","junk":)" + deep + "}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, "x");
  EXPECT_FALSE(DecodeMsgJSON(R"({"type":)" + deep + "}").ok());
}

// ---------------------------------------------------------------------------------------------
// Data frames

std::string DecodeB64(const std::string& s) { return Base64Decode(s).value(); }

// Each case is checked three ways: plain JSON text, base64 of that same text, and decoding back to
// an equal frame.
TEST(DataFrameJSON, EncodeTable) {
  struct Case {
    const char* name;
    DataFrame df;
    std::string want;
  };
  DataFrame release;
  release.Type = FrameTypeKeyboard;
  release.Timestamp = 1700000000123;
  release.KeyCode = 65;
  DataFrame move;
  move.Type = FrameTypeMouse;
  move.Timestamp = 7;
  DataFrame info;
  info.Type = FrameTypeInfo;
  info.Width = 1920;
  info.Height = 1080;
  DataFrame all;
  all.Type = FrameTypeScreen;
  all.Timestamp = -1;
  // The explicit length keeps the embedded NUL; without it the string would end after zero bytes.
  all.Data = std::string("\x00\xff\x10", 3);
  all.MouseX = 1;
  all.MouseY = 2;
  all.MouseBtn = -1;
  all.MouseAction = 3;
  all.KeyCode = 16;
  all.KeyChar = "ş";
  all.KeyAction = 1;
  all.KeyShift = all.KeyCtrl = all.KeyAlt = true;
  all.Width = 5;
  all.Height = 6;
  // 4294967296 is 2^32, so a Seq cut to 32 bits would show up as 0.
  all.Seq = 4294967296;
  all.Version = 1;
  DataFrame ack;
  ack.Type = FrameTypeUpdateAck;
  ack.Timestamp = 9;
  ack.Seq = 12;
  // Apart from "type" and "ts", which are always present, keys with zero or empty values are
  // omitted. Keys use short names.
  std::vector<Case> cases = {
      {"key release", release, R"({"type":3,"ts":1700000000123,"kc":65})"},
      {"pointer move to 0,0", move, R"({"type":2,"ts":7})"},
      {"info, ts always written", info, R"({"type":5,"ts":0,"w":1920,"h":1080})"},
      {"every key", all,
       R"({"type":1,"ts":-1,"data":"AP8Q","mx":1,"my":2,"mb":-1,"ma":3,"kc":16,"kch":"ş","ka":1,"ks":true,"kctrl":true,"kalt":true,"w":5,"h":6,"seq":4294967296,"ver":1})"},
      {"update ack", ack, R"({"type":7,"ts":9,"seq":12})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataFrameJSON(c.df), c.want);
    auto b64 = EncodeDataFrame(c.df);
    ASSERT_TRUE(b64.ok());
    EXPECT_EQ(DecodeB64(*b64), c.want);
    auto back = DecodeDataFrame(*b64);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c.df);
  }
}

TEST(DataFrameJSON, DecodeErrors) {
  struct Case {
    const char* name;
    std::string b64;
    std::string wantText;  // substring of the error
  };
  // Wraps JSON in the outer base64 layer, so each case reaches the inner JSON decoder.
  auto enc = [](std::string_view json) { return Base64Encode(json); };
  // Only a substring of each error is checked. Both base64 layers are covered: the inner "data"
  // field and the outer text, which must be padded.
  std::vector<Case> cases = {
      {"empty text", "", "unexpected end of JSON input"},
      {"type 300", enc(R"({"type":300,"ts":1})"), "cannot unmarshal number 300 into DataFrame.type"},
      {"negative type", enc(R"({"type":-1})"), "number -1"},
      {"text for a number", enc(R"({"type":2,"mx":"10"})"), "cannot unmarshal string into DataFrame.mx"},
      {"float for an integer", enc(R"({"type":2,"mx":1.5})"), "number 1.5"},
      {"number for a boolean", enc(R"({"ks":1})"), "DataFrame.ks of type bool"},
      {"data not base64", enc(R"({"type":1,"data":"@@@@"})"), "illegal base64 data"},
      {"not an object", enc("[1]"), "cannot unmarshal array into DataFrame"},
      {"null", enc("null"), "cannot unmarshal null into DataFrame"},
      {"broken JSON", enc(R"({"type":)"), "invalid JSON"},
      {"outer base64 unpadded", "eyJ0eXBlIjoyfQ", "illegal base64 data"},
      {"outer base64 with a bad byte", "eyJ0eXBlIjoyf$==", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto df = DecodeDataFrame(c.b64);
    ASSERT_FALSE(df.ok());
    EXPECT_THAT(df.error().text(), HasSubstr(c.wantText));
  }
}

TEST(DataFrameJSON, MissingKeysReadAsEmpty) {
  // A missing key and null both leave the default; unknown keys are ignored.
  auto df = DecodeDataFrame(Base64Encode(R"({"type":2,"ts":1,"unknown":{"x":[]},"kch":null})"));
  ASSERT_TRUE(df.ok());
  EXPECT_EQ(df->Type, FrameTypeMouse);
  EXPECT_EQ(df->MouseAction, 0);
  EXPECT_EQ(df->MouseX, 0);
  EXPECT_EQ(df->MouseY, 0);
  EXPECT_EQ(df->KeyChar, "");
}

// ---------------------------------------------------------------------------------------------
// Link operations over a socket pair

TEST(GatewayConnFrames, SendScreenFrameLayout) {
  struct Case {
    size_t sessionLen;
    bool ok;
  };
  const std::string jpeg = "\xFF\xD8jpegbytes\xFF\xD9";
  // The session length is sent as one byte, so 255 is the largest length that can be sent. At 256
  // and above the call fails.
  for (Case c : {Case{0, true}, Case{1, true}, Case{255, true}, Case{256, false}, Case{1000, false}}) {
    SCOPED_TRACE(c.sessionLen);
    SocketPair sp;
    GatewayConn conn(std::move(sp.local), "host", "h1");
    std::string session(c.sessionLen, 's');
    conn.SetSession(session);
    Error err = conn.SendScreenFrame(jpeg);
    std::string wire = sp.Drain();
    if (!c.ok) {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.text(), "session id too long");
      EXPECT_EQ(wire, "");
      // A rejected frame writes nothing to the socket.
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.text();
    // Worked example: a 1-byte session and the 13-byte image give a length of 13 + 1 + 1 = 15. The
    // payload is the length byte, the session id, then the image.
    std::string want = Header(FrameTypeBinaryScreen, uint32_t(jpeg.size() + c.sessionLen + 1)) +
                       static_cast<char>(c.sessionLen) + session + jpeg;
    EXPECT_EQ(wire, want);
  }
}

TEST(GatewayConnFrames, SendDataAndPing) {
  SocketPair sp;
  GatewayConn conn(std::move(sp.local), "client", "c1");
  DataFrame df;
  df.Type = FrameTypeInfo;
  df.Width = 800;
  // Sent before SetSession, so the first message must carry no session_id key.
  ASSERT_TRUE(conn.SendData(df).ok());
  conn.SetSession("abc");
  EXPECT_EQ(conn.GetSession(), "abc");
  ASSERT_TRUE(conn.SendData(df).ok());
  ASSERT_TRUE(conn.SendPing().ok());

  // Read only after all three sends; the messages are small enough to wait in the socket buffer.
  auto reader = NewSocketStream(dup(sp.peer));
  auto first = readMsg(*reader, 1s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Type, "data");
  EXPECT_EQ(first->SessionID, "");  // no session: the key is left out
  auto decoded = DecodeDataFrame(first->PayloadB64);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, df);
  auto second = readMsg(*reader, 1s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->SessionID, "abc");
  auto ping = readMsg(*reader, 1s);
  ASSERT_TRUE(ping.ok());
  // The whole encoding is compared, so a ping carries no session or other fields.
  EXPECT_EQ(EncodeMsgJSON(*ping), R"({"type":"ping"})");
}

// Writers on many threads: every frame must arrive whole, one after the other.
TEST(GatewayConnFrames, ConcurrentWritersNeverInterleave) {
  SocketPair sp;
  auto conn = std::make_shared<GatewayConn>(std::move(sp.local), "host", "h");
  conn->SetSession("sess");
  constexpr int kThreads = 4, kEach = 60;
  const std::string jpeg(70000, 'J');  // larger than the socket buffer: writes block midway
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Even-numbered threads send binary screen frames and odd-numbered threads send JSON clipboard
    // messages, so frames of both kinds compete for the link.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Error err;
        if (t % 2 == 0) {
          err = conn->SendScreenFrame(jpeg);
        } else {
          Msg m;
          m.Type = "clipboard";
          m.ClipboardText = std::string(size_t(1000 + i), char('a' + t));
          err = conn->WriteMsg(m);
        }
        if (!err.ok()) ADD_FAILURE() << err.text();
      }
    });
  }
  // Reading runs on the main thread before the join. Writers blocked on a full socket buffer need
  // this reader to drain it, or they would deadlock.
  auto reader = NewSocketStream(dup(sp.peer));
  int screens = 0, messages = 0;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto h = readHeader(*reader);
    ASSERT_TRUE(h.ok()) << h.error().text();
    std::string payload(h->length, '\0');
    ASSERT_TRUE(readFull(*reader, reinterpret_cast<uint8_t*>(payload.data()), payload.size()).ok());
    if (h->type == FrameTypeBinaryScreen) {
      ++screens;
      // \x04 is the session length byte for "sess". A frame mixed with another writer's bytes
      // would fail this comparison or break the next header.
      EXPECT_EQ(payload, std::string("\x04sess") + jpeg);
    } else {
      ++messages;
      auto m = DecodeMsgJSON(payload);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->Type, "clipboard");
    }
  }
  for (auto& w : writers) w.join();
  // 4 / 2 * 60 = 120 of each kind.
  EXPECT_EQ(screens, kThreads / 2 * kEach);
  EXPECT_EQ(messages, kThreads / 2 * kEach);
}

TEST(GatewayConnFrames, CloseUnblocksReaderAndWriter) {
  SocketPair sp;
  auto conn = std::make_shared<GatewayConn>(std::move(sp.local), "host", "h");
  Error readErr, writeErr;
  std::jthread reader([&] {
    // The peer never sends, so this read blocks until Close.
    auto m = conn->ReadMsg();
    readErr = m.ok() ? Error() : m.error();
  });
  std::jthread writer([&] {
    // The peer never reads: the socket buffer fills and the writer blocks.
    std::string big(1 << 20, 'x');
    // Up to 64 MiB is attempted, stopping at the first error, which must be the one caused by
    // Close.
    for (int i = 0; i < 64 && writeErr.ok(); ++i) writeErr = conn->SendScreenFrame(big);
  });
  std::this_thread::sleep_for(100ms);  // let both block; the outcome does not depend on it
  EXPECT_TRUE(conn->Close().ok());
  reader.join();
  writer.join();
  EXPECT_TRUE(Is(readErr, ErrClosed)) << readErr.text();
  EXPECT_TRUE(Is(writeErr, ErrClosed)) << writeErr.text();
  // A second Close and any later send report ErrClosed instead of succeeding or touching the
  // socket.
  EXPECT_TRUE(Is(conn->Close(), ErrClosed));
  EXPECT_TRUE(Is(conn->SendPing(), ErrClosed));
}

TEST(GatewayConnFrames, WriteDeadline) {
  SocketPair sp;
  GatewayConn conn(std::move(sp.local), "host", "h");
  conn.SetWriteTimeout(100ms);
  Error err;
  std::string big(1 << 20, 'x');
  // The peer never reads, so the buffer fills and the 100 ms write deadline ends the send.
  for (int i = 0; i < 64 && err.ok(); ++i) err = conn.SendScreenFrame(big);
  EXPECT_TRUE(Is(err, ErrIOTimeout)) << err.text();
}

TEST(GatewayConnFrames, PeerGoneGivesEOF) {
  SocketPair sp;
  GatewayConn conn(std::move(sp.local), "host", "h");
  sp.ClosePeer();
  auto m = conn.ReadMsg();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrEOF));
  // The text is exactly "EOF": the socket stream returns ErrEOF on end of stream without adding
  // its read prefix.
  EXPECT_EQ(m.error().text(), "EOF");
}

// ---------------------------------------------------------------------------------------------
// Fingerprints and liveness

TEST(Fingerprint, Normalize) {
  // Colons, dashes and spaces are removed and letters lowercased. Input made only of separators
  // becomes empty.
  EXPECT_EQ(normalizeFingerprint("AB:cd-EF 01"), "abcdef01");
  EXPECT_EQ(normalizeFingerprint(""), "");
  EXPECT_EQ(normalizeFingerprint(": - "), "");
}

TEST(PingTracker, DeadOnlyAfterMoreThan95sWithoutPong) {
  struct Step {
    std::chrono::nanoseconds advance;
    const char* action;  // "ping", "pong" or ""
    bool dead;
    int missed;
  };
  FakeClock clock;
  PingTracker pt(clock);
  // Trace: three pings at 30 s each plus 5 s reach exactly 95 s with no pong, which is still
  // alive, and 1 ns more is dead. A pong at 97 s resets the count and restarts the 95 s window,
  // which again ends 1 ms after.
  std::vector<Step> steps = {
      {0s, "", false, 0},
      {30s, "ping", false, 1},
      {30s, "ping", false, 2},
      {30s, "ping", false, 3},
      {5s, "", false, 3},                // exactly 95 s since the start: still alive
      {1ns, "", true, 3},                // any amount more: dead
      {2s, "pong", false, 0},            // a pong revives the link
      {95s, "", false, 0},
      {1ms, "", true, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i].advance);
    // Comparing through string_view compares text; comparing the const char* values directly would
    // compare pointers.
    if (std::string_view(steps[i].action) == "ping") pt.RecordPing();
    if (std::string_view(steps[i].action) == "pong") pt.RecordPong();
    EXPECT_EQ(pt.IsConnectionDead(), steps[i].dead);
    EXPECT_EQ(pt.MissedPongs(), steps[i].missed);
  }
}

TEST(PingTracker, RoundTripTime) {
  FakeClock clock;
  PingTracker pt(clock);
  // Before any ping and pong the round-trip time reads as zero.
  EXPECT_EQ(pt.RTT(), 0ns);
  pt.RecordPing();
  clock.Advance(42ms);
  pt.RecordPong();
  // The fake clock makes the 42 ms between RecordPing and RecordPong exact.
  EXPECT_EQ(pt.RTT(), 42ms);
}

}  // namespace
}  // namespace tolvex
