#include "out_queue.hpp"

#include <algorithm>

namespace tolvex::gateway {

std::deque<OutFrame>::iterator OutQueue::removeAt(std::deque<OutFrame>::iterator it) {
  account(*it, false);
  return items_.erase(it);
}

void OutQueue::account(const OutFrame& f, bool add) {
  if (!f.json) return;
  size_t cost = Cost(f.json->size());
  if (f.screen) {
    screen_frames_ = add ? screen_frames_ + 1 : screen_frames_ - 1;
    if (add) {
      ++screens_of_[f.session];
    } else if (auto it = screens_of_.find(f.session); it != screens_of_.end() && --it->second == 0) {
      screens_of_.erase(it);
    }
    screen_bytes_ = add ? screen_bytes_ + cost : screen_bytes_ - cost;
  } else {
    control_bytes_ = add ? control_bytes_ + cost : control_bytes_ - cost;
    if (!f.session.empty()) {
      size_t& b = session_bytes_[f.session];
      b = add ? b + cost : b - cost;
      if (b == 0) session_bytes_.erase(f.session);
    }
  }
}

std::deque<OutFrame>::const_iterator OutQueue::next() const {
  if (paused_.empty()) return items_.begin();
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
      if (!f.session.empty() && !sessions_.count(f.session)) return PushResult::kDropped;
      break;
  }
  if (!f.json) return PushResult::kDropped;
  f.op = OutFrame::SessionOp::kNone;
  if (f.screen) {
    if (limits_.max_screen_frames == 0) {
      ++dropped_screens_;
      return PushResult::kDropped;
    }
    while (screens_of_.count(f.session) && screens_of_[f.session] >= limits_.max_screen_frames) {
      auto oldest = std::find_if(items_.begin(), items_.end(),
                                 [&](const OutFrame& o) { return o.screen && o.session == f.session; });
      (void)removeAt(oldest);
      ++dropped_screens_;
    }
    account(f, true);
    items_.push_back(std::move(f));
    return PushResult::kQueued;
  }
  account(f, true);
  items_.push_back(std::move(f));
  return control_bytes_ > limits_.max_control_bytes ? PushResult::kOverflow : PushResult::kQueued;
}

OutFrame OutQueue::Pop() {
  auto it = items_.begin() + (next() - items_.cbegin());
  OutFrame f = std::move(*it);
  items_.erase(it);
  account(f, false);
  return f;
}

}  // namespace tolvex::gateway
