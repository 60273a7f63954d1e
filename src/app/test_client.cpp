// SPDX-License-Identifier: Apache-2.0
#include "app/test_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "session/stream_workers.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/mutex.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace tolvex::app {

// ---------------------------------------------------------------------------------------------
// LineReader

LineReader::LineReader(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Only the eventfd is closed here; fd_ is left to whoever passed it in, as the test closes its
// pipe end itself.
LineReader::~LineReader() {
  if (wake_ >= 0) close(wake_);
}

std::optional<std::string> LineReader::ReadLine(std::stop_token st) {
  // The stop callback writes 1 to the eventfd, so a poll that is blocked in this call returns. A
  // stop already requested makes the callback run at once, and the check before poll catches it as
  // well.
  std::stop_callback onStop(st, [this] {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
  });
  for (;;) {
    // Complete buffered lines come out before the stop check, so a line already read is handed out
    // even to a stopped reader and is never dropped.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // At end of input an unterminated rest comes out once, because swap empties the buffer; the
    // next call returns nullopt. For example, a buffer holding "last" gives "last" and then
    // nullopt.
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(buf_);
      return rest;
    }
    if (st.stop_requested()) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // When eventfd creation failed (wake_ < 0), only the input is polled, so a stop cannot
    // interrupt a blocked wait; a timeout of -1 waits with no limit.
    int n = poll(fds, wake_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      // EINTR is retried. Any other poll failure counts as end of input, so the buffered rest is
      // still handed out.
      if (errno == EINTR) continue;
      eof_ = true;
      continue;
    }
    // The wake-up is checked before the input, so a stop wins even when data is ready; the unread
    // bytes stay in the descriptor for the next reader.
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char chunk[4096];
      ssize_t r = read(fd_, chunk, sizeof(chunk));
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A return of 0 is end of input, and any read error other than EINTR or EAGAIN is treated
      // the same way.
      if (r <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(r));
    }
  }
  // Stopped: swallow the wake-up so the next reader starts clean.
  uint64_t v;
  (void)!read(wake_, &v, sizeof(v));
  return std::nullopt;
}

// Each line gets its line feed back and the whole block goes in front of the buffer in the given
// order, so {"3"} in front of "x" makes "3\nx". Lines are found before eof_ is checked, so they
// come out even after end of input.
void LineReader::Unread(const std::vector<std::string>& lines) {
  std::string front;
  for (const auto& l : lines) front += l + "\n";
  buf_.insert(0, front);
}

namespace {

// ---------------------------------------------------------------------------------------------
// The session's queues: typed lines (room for 10), messages (100) and the reader's final
// error (1), taken by the session loop in arrival order.

struct SessionEvent {
  // The numeric values index kCapacity and counts_, so their order must match those arrays.
  enum Kind { Line = 0, Message = 1, LinkError = 2 } kind = Line;
  std::string line;
  Msg msg;
  Error err;
};

// A single deque keeps arrival order across all kinds, while per-kind counts bound each kind
// separately, so a flood of host messages does not block typed lines.
class SessionQueue {
 public:
  // Waits while the event's own queue is full; false when st stops first.
  bool Push(SessionEvent e, std::stop_token st) {
    MutexLock lk(mu_);
    int k = e.kind;
    // The wait ends when this kind has room or st stops; on a stop it returns false without
    // queuing the event.
    if (!cv_.Wait(lk, st, [&]() REQUIRES(mu_) { return counts_[k] < kCapacity[k]; })) return false;
    ++counts_[k];
    events_.push_back(std::move(e));
    // Pushers and Pop share one condition variable, so every change notifies all of them.
    cv_.NotifyAll();
    return true;
  }
  // The typed lines still waiting, oldest first, taken out of the queue.
  std::vector<std::string> TakeLines() {
    MutexLock lk(mu_);
    std::vector<std::string> lines;
    // Only Line events are removed; messages and a link error stay queued in their order.
    for (auto it = events_.begin(); it != events_.end();) {
      if (it->kind == SessionEvent::Line) {
        lines.push_back(std::move(it->line));
        --counts_[SessionEvent::Line];
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
    // Freed line slots can unblock a waiting line pusher.
    cv_.NotifyAll();
    return lines;
  }
  SessionEvent Pop() {
    MutexLock lk(mu_);
    // This wait has no stop token: Pop blocks until some event arrives, and the session loop
    // relies on the link reader to push a message or a link error.
    cv_.Wait(lk, [&]() REQUIRES(mu_) { return !events_.empty(); });
    SessionEvent e = std::move(events_.front());
    events_.pop_front();
    --counts_[e.kind];
    cv_.NotifyAll();
    return e;
  }

 private:
  // Slots per kind, in Kind order: 10 lines, 100 messages, 1 link error.
  static constexpr int kCapacity[3] = {10, 100, 1};
  Mutex mu_;
  StopCondVar cv_;
  std::deque<SessionEvent> events_ GUARDED_BY(mu_);
  int counts_[3] GUARDED_BY(mu_) = {0, 0, 0};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host list

void listHosts(GatewayConn& gc, std::ostream& out) {
  Msg req;
  req.Type = "list_hosts";
  if (Error err = gc.WriteMsg(req); !err.ok()) {
    msg::Log(msg::kListRequestFailed, err);
    return;
  }
  // The next message on the link is taken as the reply, whatever it is: a pong arriving here is
  // logged as an unexpected reply.
  auto resp = gc.ReadMsg();
  if (!resp.ok()) {
    msg::Log(msg::kListReplyFailed, resp.error());
    return;
  }
  if (resp->Type != "list_hosts") {
    msg::Log(msg::kUnexpectedReply, EscapeControl(resp->Type));
    return;
  }
  // The payload is base64 of a JSON array of strings. A non-array value or a non-string element
  // throws in get() and is logged, and nothing is printed.
  auto raw = Base64Decode(resp->PayloadB64);
  if (!raw.ok()) {
    msg::Log(msg::kDecodeError, raw.error());
    return;
  }
  std::vector<std::string> hosts;
  try {
    auto j = nlohmann::json::parse(*raw);
    hosts = j.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    msg::Log(msg::kJSONParseError, e.what());
    return;
  }
  out << "\n" << msg::Get(msg::kHostsOnline) << "\n";
  // An empty list prints only the "none" line; numbering starts at 1.
  if (hosts.empty()) out << "  " << msg::Get(msg::kNoHosts) << "\n";
  // Host names come from other machines: shown with control characters escaped, so a name
  // cannot forge menu lines or drive the terminal.
  for (size_t i = 0; i < hosts.size(); ++i) out << "  " << (i + 1) << ". " << EscapeControl(hosts[i]) << "\n";
  out.flush();
}

// ---------------------------------------------------------------------------------------------
// Session with a host

namespace {

// Handles one message of an open session; false when the session ends.
bool handleSessionMsg(const Msg& m, FileTransferManager& fileMgr, long long& frameCount) {
  const std::string& t = m.Type;
  // Only "err" and "close" end the session; every other type keeps it open.
  if (t == "err") {
    msg::Log(msg::kPeerError, EscapeControl(m.Error));
    return false;
  }
  if (t == "close") {
    msg::Log(msg::kHostClosed);
    return false;
  }
  if (t == "data") {
    auto df = DecodeDataFrame(m.PayloadB64);
    // A data payload that fails to decode is skipped silently and the session goes on.
    if (!df.ok()) return true;
    if (df->Type == FrameTypeScreen) {
      ++frameCount;
      // Frame 1 and every 100th frame are logged, so 100 frames give exactly two log lines: #1 and
      // #100.
      if (frameCount == 1 || frameCount % 100 == 0) {
        msg::Log(msg::kFrameReceived, frameCount, df->Data.size(), df->Width, df->Height);
      }
    } else if (df->Type == FrameTypeInfo) {
      msg::Log(msg::kHostScreenInfo, df->Width, df->Height);
    }
    return true;
  }
  if (t == "file_start") {
    // File messages go to the transfer manager under the message's session ID. Failures are logged
    // but never end the session.
    auto tr = fileMgr.HandleFileStart(m.SessionID, m);
    if (!tr.ok()) {
      msg::Log(msg::kFileStartError, tr.error());
    } else {
      msg::Log(msg::kFileReceiving, (*tr)->Snapshot().FileName, FormatSize(m.FileSize));
    }
    return true;
  }
  if (t == "file_chunk") {
    if (Error err = fileMgr.HandleFileChunk(m.SessionID, m); !err.ok()) msg::Log(msg::kFileChunkError, err);
    return true;
  }
  if (t == "file_end") {
    auto r = fileMgr.HandleFileEnd(m.SessionID, m);
    if (!r.err.ok()) {
      msg::Log(msg::kFileEndError, r.err);
    } else {
      // An empty path is logged when the result carries no transfer.
      msg::Log(msg::kFileSaved, r.transfer ? r.transfer->Snapshot().FilePath : std::string());
    }
    return true;
  }
  return true;  // "pong" and host messages this client does not use
}

// A typed line of an open session; false when the user leaves.
bool handleTypedLine(const std::string& line, const std::shared_ptr<GatewayConn>& gc,
                     FileTransferManager& fileMgr) {
  // The match is exact and case-sensitive on the trimmed line, so "Q" is taken as a path.
  if (line == "q" || line == "quit" || line == "exit") {
    msg::Log(msg::kClosingConnection);
    Msg close;
    close.Type = "close";
    close.SessionID = gc->GetSession();
    (void)gc->WriteMsg(close);
    return false;
  }
  std::error_code ec;
  // The error_code overload does not throw; a failed check counts as "not found".
  if (!std::filesystem::exists(line, ec)) {
    msg::Log(msg::kClientFileNotFound, line);
    return true;
  }
  // Any other existing path is handed to the manager, whose refusals (such as a directory) come
  // back in r.err.
  auto r = fileMgr.SendFile(gc, line, gc->GetSession());
  if (!r.err.ok()) {
    msg::Log(msg::kFileSendError, r.err);
  } else if (r.transfer) {
    auto info = r.transfer->Snapshot();
    msg::Log(msg::kFileSending, info.FileName, FormatSize(info.FileSize));
  }
  return true;
}

}  // namespace

void connectToHost(const std::shared_ptr<GatewayConn>& gc, const std::string& hostID,
                   FileTransferManager& fileMgr, LineReader& in, std::chrono::nanoseconds drainTimeout) {
  msg::Log(msg::kConnectingToHost, hostID);
  Msg req;
  req.Type = "connect";
  req.Target = hostID;
  if (Error err = gc->WriteMsg(req); !err.ok()) {
    msg::Log(msg::kConnectRequestFailed, err);
    return;
  }
  // The reply must be the very next message: "err" is logged as a refusal, and any other type as
  // unexpected.
  auto resp = gc->ReadMsg();
  if (!resp.ok()) {
    msg::Log(msg::kConnectReplyFailed, resp.error());
    return;
  }
  if (resp->Type == "err") {
    msg::Log(msg::kConnectionError, EscapeControl(resp->Error));
    return;
  }
  if (resp->Type != "connect") {
    msg::Log(msg::kUnexpectedReply, EscapeControl(resp->Type));
    return;
  }
  // The session ID is stored on the connection; the closing message and file sends read it back
  // through GetSession.
  gc->SetSession(resp->SessionID);

  std::string rule;
  for (int i = 0; i < 41; ++i) rule += "─";
  msg::Log(msg::kSessionConnected, EscapeControl(resp->SessionID));
  msg::Log(msg::kWaitingForHostData);
  log::Printf("{}", rule);
  msg::Log(msg::kSendFileHint);
  msg::Log(msg::kQuitHint);
  log::Printf("{}", rule);

  SessionQueue queue;
  std::stop_source stop;
  std::atomic<bool> drainPingSent{false};
  WaitGroup readerWg;
  // Holds a trimmed line the worker had already read when a stop hit it while waiting for a line
  // slot; it is handed back to the menu after the queued lines.
  std::optional<std::string> unqueued;  // a line read while the session was ending

  // Reads, trims and skips blank lines. It ends on nullopt (stop or end of input) without ending
  // the session.
  std::jthread lineWorker([&, st = stop.get_token()] {
    for (;;) {
      auto line = in.ReadLine(st);
      if (!line) return;
      std::string trimmed = TrimSpace(*line);
      if (trimmed.empty()) continue;
      if (!queue.Push({SessionEvent::Line, trimmed, {}, {}}, st)) {
        unqueued = std::move(trimmed);
        return;
      }
    }
  });

  // Add comes before the thread starts, so the WaitFor below cannot see a count of zero before the
  // reader has begun.
  readerWg.Add();
  std::jthread linkReader([&, st = stop.get_token()] {
    for (;;) {
      auto m = gc->ReadMsg();
      if (!m.ok()) {
        // A read failure after the stop ends the reader without an event, because the loop no
        // longer pops.
        if (!st.stop_requested()) queue.Push({SessionEvent::LinkError, {}, {}, m.error()}, st);
        break;
      }
      // The loop has stopped popping, so nothing else is queued. A pong that arrives before the
      // drain ping is sent (for example a keep-alive answer) is dropped like any other message.
      if (st.stop_requested()) {
        // The session is over: drop what still arrives until the answer to the closing ping.
        if (m->Type == "pong" && drainPingSent.load()) break;
        continue;
      }
      // Push fails only on a stop; the reader then keeps reading until the drain pong.
      if (!queue.Push({SessionEvent::Message, {}, std::move(m).value(), {}}, st)) {
        continue;  // stopped while waiting for room: keep draining
      }
    }
    // This Done is what the WaitFor below is waiting for.
    readerWg.Done();
  });

  long long frameCount = 0;
  bool linkBroken = false;
  for (;;) {
    // Events are handled in arrival order. A link error sets linkBroken, so no drain ping is sent
    // on a dead link.
    SessionEvent ev = queue.Pop();
    if (ev.kind == SessionEvent::LinkError) {
      msg::Log(msg::kLinkLost, ev.err);
      linkBroken = true;
      break;
    }
    if (ev.kind == SessionEvent::Line) {
      if (!handleTypedLine(ev.line, gc, fileMgr)) break;
      continue;
    }
    if (!handleSessionMsg(ev.msg, fileMgr, frameCount)) break;
  }

  // End both workers so the menu is again the only reader of standard input and the link.
  stop.request_stop();
  // Joining first means no more lines can be pushed before TakeLines collects them.
  lineWorker.join();
  // Lines typed ahead (a "3" right after "q") belong to the menu: nothing typed is lost.
  std::vector<std::string> pending = queue.TakeLines();
  // The unqueued line was read after every queued one, so it goes last.
  if (unqueued) pending.push_back(std::move(*unqueued));
  // The handed-back lines land ahead of bytes still buffered in the reader.
  in.Unread(pending);
  if (!linkBroken) {
    // The gateway answers every ping; its pong lets the reader stop between two frames.
    drainPingSent.store(true);
    // A failed ping closes the link, so the reader's ReadMsg fails and the reader ends.
    if (Error err = gc->SendPing(); !err.ok()) (void)gc->Close();
    // If no pong arrives within drainTimeout, closing the link forces ReadMsg to return, so the
    // join below cannot hang.
    if (!readerWg.WaitFor(drainTimeout)) {
      msg::Log(msg::kGatewayNotAnswering);
      (void)gc->Close();
    }
  }
  // On a broken link the reader has already left its loop after pushing the error.
  linkReader.join();
}

// ---------------------------------------------------------------------------------------------
// Client mode

void runClient(const std::string& clientID, const std::string& gatewayAddr) {
  // Each menu line goes out when it is written, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  runClientWithEnv(clientID, gatewayAddr, ClientEnv{});
}

void runClientWithEnv(const std::string& clientID, const std::string& gatewayAddr, ClientEnv env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  // Empty fields of env fall back to standard output, the real clock, LoadConfig and
  // NewGatewayConn.
  Clock& clock = env.clock ? *env.clock : RealClock();
  msg::Log(msg::kClientModeStarting, clientID);
  msg::Log(msg::kGatewayAddress, gatewayAddr);

  auto loaded = env.loadConfig ? env.loadConfig() : LoadConfig();
  Config cfg;  // on a load failure: an empty DownloadPath picks the default folder
  // A failed config load is not reported; the default Config is kept.
  if (loaded.ok()) cfg = std::move(loaded).value();
  std::string downloadPath = cfg.GetDownloadPath();
  msg::Log(msg::kDownloadFolder, downloadPath);
  auto fileMgr = NewFileTransferManager(downloadPath, session::logTransferProgress, clock);

  auto dialed = env.dial ? env.dial(gatewayAddr, "client", clientID) : NewGatewayConn(gatewayAddr, "client", clientID);
  // A failed dial ends the process, so a connection exists from here on.
  if (!dialed.ok()) msg::Fatal(msg::kGatewayConnectError, dialed.error());
  std::shared_ptr<GatewayConn> gc = std::move(dialed).value();
  msg::Log(msg::kGatewayConnected);

  std::stop_source keepAliveStop;
  std::jthread keepAlive([&, st = keepAliveStop.get_token()] {
    // Pings once per interval until stopped, since SleepFor returning false ends the loop. The
    // first failed ping ends this worker silently.
    while (clock.SleepFor(env.keepAliveInterval, st)) {
      if (!gc->SendPing().ok()) return;
    }
  });

  LineReader in(env.stdinFd);
  for (;;) {
    out << msg::Get(msg::kClientMenu) << std::flush;
    // The menu reads without a stop token; end of input (nullopt) leaves the menu.
    auto line = in.ReadLine();
    if (!line) break;
    std::string choice = TrimSpace(*line);
    if (choice == "1") {
      listHosts(*gc, out);
    } else if (choice == "2") {
      out << msg::Get(msg::kHostIDPrompt) << std::flush;
      auto id = in.ReadLine();
      // End of input at the prompt also leaves the menu, while an empty ID only goes back to it,
      // without a request.
      if (!id) break;
      std::string hostID = TrimSpace(*id);
      if (hostID.empty()) continue;
      connectToHost(gc, hostID, *fileMgr, in, env.drainTimeout);
    } else if (choice == "3") {
      break;
    } else {
      out << msg::Get(msg::kInvalidChoice) << "\n" << std::flush;
    }
  }
  out << msg::Get(msg::kQuitting) << "\n" << std::flush;
  (void)gc->Close();
  // The link is already closed, so a ping still in flight fails instead of blocking the join.
  keepAliveStop.request_stop();
  keepAlive.join();
}

}  // namespace tolvex::app
