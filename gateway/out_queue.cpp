#include "out_queue.hpp"

#include <algorithm>

namespace tolvex::gateway {

size_t OutQueue::screen_frames() const {
  size_t n = 0;
  for (const auto& [session, count] : screens_of_) n += count;
  return n;
}

void OutQueue::release(const OutFrame& f) {
  if (!f.json) return;
  size_t cost = Cost(f.json->size());
  if (!f.screen) {
    control_bytes_ -= cost;
    return;
  }
  screen_bytes_ -= cost;
  if (auto it = screens_of_.find(f.session); it != screens_of_.end() && --it->second == 0) screens_of_.erase(it);
}

OutQueue::PushResult OutQueue::Push(OutFrame f) {
  switch (f.op) {
    case OutFrame::SessionOp::kOpen:
      sessions_.insert(f.session);
      f.session.clear();  // the opening message goes out even if the session ends at once
      break;
    case OutFrame::SessionOp::kEnd: {
      sessions_.erase(f.session);
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->session == f.session) {
          release(*it);
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      f.session.clear();  // the "close" itself must still go out
      break;
    }
    case OutFrame::SessionOp::kNone:
      if (!f.session.empty() && !sessions_.count(f.session)) return PushResult::kDropped;
      break;
  }
  if (!f.json) return PushResult::kDropped;
  f.op = OutFrame::SessionOp::kNone;
  size_t cost = Cost(f.json->size());
  if (!f.screen) {
    control_bytes_ += cost;
    items_.push_back(std::move(f));
    return control_bytes_ > limits_.max_control_bytes ? PushResult::kOverflow : PushResult::kQueued;
  }
  if (limits_.max_screen_frames == 0) {
    ++dropped_screens_;
    return PushResult::kDropped;
  }
  // One look-up of the session's count serves the drops and the new picture; it stays above
  // zero while pictures are dropped, so the entry is not erased under it.
  size_t& queued = screens_of_.try_emplace(f.session, 0).first->second;
  while (queued >= limits_.max_screen_frames) {
    auto oldest = std::find_if(items_.begin(), items_.end(),
                               [&](const OutFrame& o) { return o.screen && o.session == f.session; });
    screen_bytes_ -= Cost(oldest->json->size());
    --queued;
    items_.erase(oldest);
    ++dropped_screens_;
  }
  ++queued;
  screen_bytes_ += cost;
  items_.push_back(std::move(f));
  return PushResult::kQueued;
}

OutFrame OutQueue::Pop() {
  OutFrame f = std::move(items_.front());
  items_.pop_front();
  release(f);
  return f;
}

}  // namespace tolvex::gateway
