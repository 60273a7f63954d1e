// SPDX-License-Identifier: Apache-2.0
#include "cluster/store_queue.hpp"

#include <exception>

#include "util/log.hpp"

namespace tolvex::gateway {

// Each request gets its own strand, so `done`, `late` and its timer never run at the same time,
// and it is held by shared_ptr so posted handlers and the timer keep it alive.
struct StoreQueue::Request {
  Request(asio::io_context& io, Work w, Done d, Late l)
      : strand(asio::make_strand(io)), timer(strand), work(std::move(w)), done(std::move(d)), late(std::move(l)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // on the strand
  Work work;
  Done done;
  Late late;
  std::chrono::steady_clock::time_point deadline{};
  // Whichever comes first, finish or the deadline timer, sets this; the other then sees it and
  // does not call `done` again.
  bool answered = false;  // on the strand: `done` has been called
};

StoreQueue::StoreQueue(asio::io_context& io, Limits limits) : io_(io), limits_(limits) {}

StoreQueue::~StoreQueue() { Stop(); }

void StoreQueue::Start() {
  thread_ = std::jthread([this] { run(); });
}

void StoreQueue::Refuse() {
  std::deque<std::shared_ptr<Request>> answer;
  {
    MutexLock lk(mu_);
    refusing_ = true;
    for (auto it = queue_.begin(); it != queue_.end();) {
      // Only requests that wait for an answer are taken out; fire-and-forget ones stay queued so
      // Stop still runs them.
      if ((*it)->done) {
        answer.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : answer) finish(r, Status::kStopped);
}

void StoreQueue::Stop() {
  Refuse();
  {
    MutexLock lk(mu_);
    stopped_ = true;
  }
  cv_.NotifyAll();
  // Replacing the jthread joins the old one, and run returns only once stopped_ is set and the
  // queue is empty.
  thread_ = std::jthread();  // runs what is left, then joins
}

size_t StoreQueue::InFlight() {
  MutexLock lk(mu_);
  return queue_.size() + running_;
}

void StoreQueue::finish(const std::shared_ptr<Request>& r, Status s) {
  asio::post(r->strand, [r, s] {
    // If the timer already answered kTimedOut, a finished request goes to `late` instead; a
    // kStopped for it is dropped.
    if (r->answered) {
      if (s == Status::kDone && r->late) r->late();
      return;
    }
    r->answered = true;
    r->timer.cancel();
    r->done(s);
  });
}

void StoreQueue::Submit(Work work, Done done, Late late) {
  auto r = std::make_shared<Request>(io_, std::move(work), std::move(done), std::move(late));
  {
    MutexLock lk(mu_);
    // Fire-and-forget requests skip the full and refusing checks and are turned away only after
    // Stop.
    if (stopped_ || (r->done && (refusing_ || queue_.size() >= limits_.maxQueued))) {
      Status s = stopped_ || refusing_ ? Status::kStopped : Status::kFull;
      lk.Unlock();
      if (r->done) finish(r, s);
      return;
    }
    r->deadline = std::chrono::steady_clock::now() + limits_.deadline;
    queue_.push_back(r);
  }
  cv_.NotifyOne();
  if (!r->done) return;
  // The deadline timer is armed on the strand; if finish got there first, answered is set and no
  // timer starts.
  asio::post(r->strand, [r] {
    if (r->answered) return;
    r->timer.expires_at(r->deadline);
    r->timer.async_wait([r](boost::system::error_code ec) {
      // ec is set when finish cancels the timer.
      if (ec || r->answered) return;
      r->answered = true;
      r->done(Status::kTimedOut);
    });
  });
}

void StoreQueue::run() {
  for (;;) {
    std::shared_ptr<Request> r;
    {
      MutexLock lk(mu_);
      cv_.Wait(lk, [&]() REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped, and nothing is left
      r = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // A request whose caller already heard "not in time" is not worth a round trip.
    if (!r->done || std::chrono::steady_clock::now() < r->deadline) {
      try {
        r->work();
      } catch (const std::exception& e) {
        log::Printf("cluster store request failed: {}", e.what());
      }
      if (r->done) finish(r, Status::kDone);
    }
    // running_ drops only after work returns, so InFlight still counts a request while it runs.
    MutexLock lk(mu_);
    --running_;
  }
}

}  // namespace tolvex::gateway
