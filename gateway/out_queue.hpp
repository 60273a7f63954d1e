// SPDX-License-Identifier: Apache-2.0
// The outgoing queue of one link. Control messages are never dropped; sound frames go out
// before anything else and are dropped once they are older than Limits::maxAudioAge (late
// sound is worse than a gap); screen pictures are
// kept to a few per session and the oldest of that session gives way, so a slow viewer
// always gets the newest picture, and a link that carries many sessions (a link between
// two gateways of a cluster) drops no picture of one session for another's. A control
// backlog past its bound reports an overflow: the owner closes the link.
// Backlogs are counted by what a queued frame really costs in memory (its bytes plus the
// bookkeeping around them), not by its payload alone: a 15-byte "pong" costs ~190 bytes.
// The queue also knows which sessions the link is in, so nothing of a session that has
// ended is written after its "close".
// A session can be paused (the gateway at the other end of a link between gateways asks it
// while its viewer reads slowly): its control messages then wait in the queue while the
// other sessions' frames, and its own pictures, pass them.
// Thread-safety: none; a link uses its queue from its own strand only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace tolvex::gateway {

// One frame waiting to go out: the payload of a type-1 frame (a control message in JSON),
// or of a binary screen frame for links that take pictures that way (browser links).
struct OutFrame {
  enum class SessionOp { kNone, kOpen, kEnd };

  std::shared_ptr<const std::string> json;  // may be null for a bare kEnd
  std::string session;                      // set on relayed frames: dropped once it ended
  bool screen = false;                      // a screen picture, may be dropped
  SessionOp op = SessionOp::kNone;          // kOpen/kEnd act on `session` before queuing
  uint8_t frameType = 1;                   // 2: `json` holds a binary screen frame's payload
  bool audio = false;                      // a sound frame (type 3): first out, dropped when stale
  std::chrono::steady_clock::time_point at{};  // sound: when the gateway got it
};

class OutQueue {
 public:
  struct Limits {
    size_t maxScreenFrames = 2;  // per session
    size_t maxControlBytes = 16u << 20;
    size_t maxAudioFrames = 25;  // per session; the oldest gives way
    std::chrono::milliseconds maxAudioAge{200};
  };
  enum class PushResult { kQueued, kDropped, kOverflow };

  // Memory one queued frame holds beside its payload: the queue entry, the shared string
  // and its control block, and the allocator's overhead on each (measured on glibc x86-64).
  static constexpr size_t kFrameOverhead = 176;
  // What a frame with this payload costs while queued.
  static size_t Cost(size_t payload) { return payload + kFrameOverhead; }

  explicit OutQueue(Limits limits) : limits_(limits) {}

  // kEnd removes every queued frame of the session before its own message is queued.
  // kDropped: a relayed frame of a session the link is not in, or nothing to queue.
  // kOverflow: the control backlog passed its bound (the frame was still queued).
  PushResult Push(OutFrame f);
  bool Empty() const { return items_.empty(); }
  // A frame may go out now (there is one, and not only of paused sessions).
  bool Ready() const { return next() != items_.end(); }
  // Drops the sound frames that waited longer than maxAudioAge; the writer calls it before
  // it takes frames out.
  void DropStaleAudio(std::chrono::steady_clock::time_point now);
  // Removes and returns the frame that goes out next: the oldest sound frame, else the
  // oldest frame that may go out. REQUIRES: Ready().
  OutFrame Pop();
  // Size of that frame's message. REQUIRES: Ready().
  size_t FrontSize() const { return next()->json ? next()->json->size() : 0; }

  void Pause(const std::string& session) {
    if (sessions_.count(session)) paused_.insert(session);
  }
  void Resume(const std::string& session) { paused_.erase(session); }
  // Memory held by queued control messages of paused sessions.
  size_t pausedBytes() const {
    size_t n = 0;
    for (const auto& p : paused_) n += sessionBytes(p);
    return n;
  }
  // Memory held by queued control messages of one session.
  size_t sessionBytes(const std::string& session) const {
    auto it = sessionBytes_.find(session);
    return it == sessionBytes_.end() ? 0 : it->second;
  }

  // Memory held by queued control messages (see Cost).
  size_t controlBytes() const { return controlBytes_; }
  // Memory held by queued pictures.
  size_t screenBytes() const { return screenBytes_; }
  size_t screenFrames() const;
  size_t droppedScreens() const { return droppedScreens_; }
  size_t audioFrames() const { return audioFrames_; }
  size_t droppedAudio() const { return droppedAudio_; }
  bool InSession(const std::string& s) const { return sessions_.count(s) != 0; }
  size_t sessions() const { return sessions_.size(); }

 private:
  std::deque<OutFrame>::iterator removeAt(std::deque<OutFrame>::iterator it);
  // Takes a frame that leaves the queue off the counts.
  void release(const OutFrame& f);
  std::deque<OutFrame>::const_iterator next() const;

  Limits limits_;
  std::deque<OutFrame> items_;
  std::set<std::string> sessions_;
  std::map<std::string, size_t> screensOf_;  // queued pictures per session
  std::map<std::string, size_t> sessionBytes_;  // queued control bytes per session
  std::set<std::string> paused_;
  size_t controlBytes_ = 0;
  size_t screenBytes_ = 0;
  size_t droppedScreens_ = 0;
  std::map<std::string, size_t> audioOf_;  // queued sound frames per session
  size_t audioFrames_ = 0;
  size_t audioBytes_ = 0;
  size_t droppedAudio_ = 0;
};

}  // namespace tolvex::gateway
