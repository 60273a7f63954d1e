// SPDX-License-Identifier: Apache-2.0
// Test doubles shared by the session, host-session, console and test-client tests: the
// gateway's end of a socketpair link that reads raw frames and speaks for a viewer, a session
// report that ignores everything, a log collector and a thread-safe recording program runner.
#pragma once

#include <sys/socket.h>
#include <turbojpeg.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/data_frame.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/gateway_conn.hpp"
#include "session/viewer_session.hpp"
#include "util/log.hpp"
#include "util/mutex.hpp"
#include "util/process.hpp"
#include "support/log_capture.hpp"

namespace tolvex::testing {

// An ostream whose text can be read while another thread writes to it.
class LockedOut : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int overflow(int c) override {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  // Recursive, so no Mutex: std::stringbuf::xsputn calls overflow (ours) when its buffer
  // is full.
  std::recursive_mutex mu_;
};

// The gateway's end of a link: raw frames in, control messages out.
struct RawFrame {
  uint8_t type = 0;
  std::string payload;
  Msg msg;  // decoded when type is 1
};

class FakeGatewayEnd {
 public:
  // Makes a connected pair; the other end becomes a host or client GatewayConn.
  static std::pair<std::unique_ptr<FakeGatewayEnd>, std::shared_ptr<GatewayConn>> Pair(const std::string& role,
                                                                                      const std::string& id) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    auto end = std::make_unique<FakeGatewayEnd>();
    end->s_ = NewSocketStream(fds[0]);
    return {std::move(end), std::make_shared<GatewayConn>(NewSocketStream(fds[1]), role, id)};
  }

  Error Write(const Msg& m) { return writeMsg(*s_, m); }
  Error Write(const std::string& type, const std::string& session = "") {
    Msg m;
    m.Type = type;
    m.SessionID = session;
    return Write(m);
  }
  // The next frame within timeout, or nullopt.
  std::optional<RawFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    s_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    auto h = readHeader(*s_);
    if (!h.ok()) return std::nullopt;
    RawFrame f;
    f.type = h->type;
    f.payload.resize(h->length);
    if (!readFull(*s_, reinterpret_cast<uint8_t*>(f.payload.data()), h->length).ok()) return std::nullopt;
    if (f.type == FrameTypeJSON) {
      auto m = DecodeMsgJSON(f.payload);
      if (m.ok()) f.msg = *m;
    }
    return f;
  }
  // Skips binary screen frames (and messages of other types) until a message of `type`.
  std::optional<Msg> ReadMsgOfType(const std::string& type,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto f = Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (f->type == FrameTypeJSON && f->msg.Type == type) return f->msg;
    }
    return std::nullopt;
  }
  // Sends "connect" for `session` from viewer `client`; the "accept" that answers it, or
  // nullopt.
  std::optional<Msg> Connect(const std::string& session, const std::string& client = "viewer") {
    Msg m;
    m.Type = "connect";
    m.SessionID = session;
    m.ID = client;
    if (!Write(m).ok()) return std::nullopt;
    return ReadMsgOfType("accept");
  }
  // Sends a viewer's data frame.
  Error WriteData(const DataFrame& df) {
    auto payload = EncodeDataFrame(df);
    if (!payload.ok()) return payload.error();
    Msg m;
    m.Type = "data";
    m.PayloadB64 = *payload;
    return Write(m);
  }
  // Reads until nothing comes for `quiet`; the number of screen frames read.
  int DrainScreenFrames(std::chrono::milliseconds quiet) {
    int n = 0;
    while (auto f = Read(quiet))
      if (f->type == FrameTypeBinaryScreen) ++n;
    return n;
  }
  void Close() { (void)s_->Close(); }

 private:
  std::unique_ptr<Stream> s_;
};

// A session report that ignores everything; tests that count something override that.
class QuietReport : public session::SessionReport {
 public:
  void ConnectRequest(PeerText, PeerText) override {}
  void AcceptFailed(const Error&) override {}
  void ViewerAccepted() override {}
  void MonitorListSent(size_t) override {}
  void ViewerLeft() override {}
  void BadDataFrame(const Error&) override {}
  void FileStarted(const FileTransferInfo&) override {}
  void FileChunkFailed(const Error&) override {}
  void FileSaved(const std::string&) override {}
  void BadMonitorIndex(int64_t, int) override {}
  void MonitorSwitched(int, int, int) override {}
  void ResolutionUpdateFailed(const Error&) override {}
  void PingFailed(const Error&) override {}
};

// Width and height of a JPEG, or (-1, -1).
inline std::pair<int, int> JpegSize(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = -1, hh = -1, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &hh, &sub, &cs) !=
      0) {
    w = hh = -1;
  }
  tjDestroy(h);
  return {w, hh};
}

// The JPEG inside a binary screen frame's payload, with the session ID it names.
inline std::pair<std::string, std::string> SplitScreenFrame(const std::string& payload) {
  if (payload.empty()) return {};
  size_t n = static_cast<uint8_t>(payload[0]);
  if (payload.size() < 1 + n) return {};
  return {payload.substr(1, n), payload.substr(1 + n)};
}

// Records program runs from any thread; LookPath finds the programs in `installed`.
class LockedRecordingRunner : public ProcessRunner {
 public:
  explicit LockedRecordingRunner(std::set<std::string> installed) : installed_(std::move(installed)) {}
  Result<ProgramOutput> Run(const std::string& path, const std::vector<std::string>& args, const std::string&,
                            std::chrono::milliseconds) override {
    MutexLock lk(mu_);
    std::string line = path;
    for (const auto& a : args) line += " " + a;
    calls_.push_back(line);
    ++running_;
    cv_.NotifyAll();
    cv_.Wait(lk, [&]() REQUIRES(mu_) { return !blocked_; });  // a program that takes its time
    --running_;
    return ProgramOutput{};
  }
  // While blocked, every run waits (as a slow program on a busy machine would).
  void Block() {
    MutexLock lk(mu_);
    blocked_ = true;
  }
  void Unblock() {
    MutexLock lk(mu_);
    blocked_ = false;
    cv_.NotifyAll();
  }
  // Waits until a run is in progress.
  bool WaitRunning(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MutexLock lk(mu_);
    return cv_.WaitFor(lk, timeout, [&]() REQUIRES(mu_) { return running_ > 0; });
  }
  std::optional<std::string> LookPath(const std::string& name) override {
    if (installed_.count(name)) return "/usr/bin/" + name;
    return std::nullopt;
  }
  std::vector<std::string> Calls() {
    MutexLock lk(mu_);
    return calls_;
  }

 private:
  std::set<std::string> installed_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  bool blocked_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex::testing
