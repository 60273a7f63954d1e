// SPDX-License-Identifier: Apache-2.0
#include "out_queue.hpp"

#include <algorithm>

namespace tolvex::gateway {

size_t OutQueue::screenFrames() const {
  size_t n = 0;
  for (const auto& [session, count] : screensOf_) n += count;
  return n;
}

// release runs first because it reads the frame's payload size and session, which erase destroys.
std::deque<OutFrame>::iterator OutQueue::removeAt(std::deque<OutFrame>::iterator it) {
  release(*it);
  return items_.erase(it);
}

// A frame without a payload was never counted, since Push drops those. Each per-session entry is
// erased when its count reaches zero, so the maps hold only sessions that still have frames
// queued.
void OutQueue::release(const OutFrame& f) {
  if (!f.json) return;
  const size_t cost = Cost(f.json->size());
  if (f.audio) {
    audioBytes_ -= cost;
    --audioFrames_;
    if (auto it = audioOf_.find(f.session); it != audioOf_.end() && --it->second == 0) audioOf_.erase(it);
    return;
  }
  if (f.screen) {
    screenBytes_ -= cost;
    if (auto it = screensOf_.find(f.session); it != screensOf_.end() && --it->second == 0) screensOf_.erase(it);
    return;
  }
  controlBytes_ -= cost;
  if (f.session.empty()) return;
  if (auto it = sessionBytes_.find(f.session); it != sessionBytes_.end() && (it->second -= cost) == 0) {
    sessionBytes_.erase(it);
  }
}

std::deque<OutFrame>::const_iterator OutQueue::next() const {
  // Sound goes first whenever any is queued, even a paused session's; audioFrames_ lets the common
  // case skip the scan.
  if (audioFrames_ > 0) return std::find_if(items_.begin(), items_.end(), [](const OutFrame& f) { return f.audio; });
  if (paused_.empty()) return items_.begin();
  // A paused session's control frames stay where they are, so they keep their order among
  // themselves when it resumes.
  return std::find_if(items_.begin(), items_.end(),
                      [&](const OutFrame& f) { return f.screen || f.session.empty() || !paused_.count(f.session); });
}

OutQueue::PushResult OutQueue::Push(OutFrame f) {
  switch (f.op) {
    case OutFrame::SessionOp::kOpen:
      sessions_.insert(f.session);
      f.session.clear();  // the opening message goes out even if the session ends at once
      break;
    case OutFrame::SessionOp::kEnd: {
      sessions_.erase(f.session);
      paused_.erase(f.session);
      for (auto it = items_.begin(); it != items_.end();) {
        it = it->session == f.session ? removeAt(it) : std::next(it);
      }
      f.session.clear();  // the "close" itself must still go out
      break;
    }
    case OutFrame::SessionOp::kNone:
      // A relayed frame of a session never opened here, or already ended, is dropped.
      if (!f.session.empty() && !sessions_.count(f.session)) return PushResult::kDropped;
      break;
  }
  if (!f.json) return PushResult::kDropped;
  f.op = OutFrame::SessionOp::kNone;
  const size_t cost = Cost(f.json->size());
  if (f.audio) {
    if (limits_.maxAudioFrames == 0) {
      ++droppedAudio_;
      return PushResult::kDropped;
    }
    size_t& queued = audioOf_.try_emplace(f.session, 0).first->second;
    if (queued >= limits_.maxAudioFrames) {
      auto oldest = std::find_if(items_.begin(), items_.end(),
                                 [&](const OutFrame& o) { return o.audio && o.session == f.session; });
      // Counted by hand instead of through release: with maxAudioFrames 1 the count would reach
      // zero and release would erase the map entry that `queued` refers to.
      audioBytes_ -= Cost(oldest->json->size());
      --queued;
      --audioFrames_;
      items_.erase(oldest);
      ++droppedAudio_;
    }
    ++queued;
    ++audioFrames_;
    audioBytes_ += cost;
    items_.push_back(std::move(f));
    return PushResult::kQueued;
  }
  if (!f.screen) {
    controlBytes_ += cost;
    if (!f.session.empty()) sessionBytes_[f.session] += cost;
    items_.push_back(std::move(f));
    return controlBytes_ > limits_.maxControlBytes ? PushResult::kOverflow : PushResult::kQueued;
  }
  if (limits_.maxScreenFrames == 0) {
    ++droppedScreens_;
    return PushResult::kDropped;
  }
  // One look-up of the session's count serves the drops and the new picture; it stays above
  // zero while pictures are dropped, so the entry is not erased under it.
  size_t& queued = screensOf_.try_emplace(f.session, 0).first->second;
  // With maxScreenFrames 2, a session holding two pictures loses its oldest and the new one makes
  // two again; other sessions' pictures stay.
  while (queued >= limits_.maxScreenFrames) {
    auto oldest = std::find_if(items_.begin(), items_.end(),
                               [&](const OutFrame& o) { return o.screen && o.session == f.session; });
    screenBytes_ -= Cost(oldest->json->size());
    --queued;
    items_.erase(oldest);
    ++droppedScreens_;
  }
  ++queued;
  screenBytes_ += cost;
  items_.push_back(std::move(f));
  return PushResult::kQueued;
}

void OutQueue::DropStaleAudio(std::chrono::steady_clock::time_point now) {
  if (audioFrames_ == 0) return;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->audio && now - it->at > limits_.maxAudioAge) {
      it = removeAt(it);
      ++droppedAudio_;
    } else {
      ++it;
    }
  }
}

OutFrame OutQueue::Pop() {
  // next() is const and returns a const_iterator; its distance from cbegin locates the same
  // element through a mutable iterator that erase accepts.
  auto it = items_.begin() + (next() - items_.cbegin());
  OutFrame f = std::move(*it);
  items_.erase(it);
  release(f);
  return f;
}

}  // namespace tolvex::gateway
