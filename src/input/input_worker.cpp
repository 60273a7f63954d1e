// SPDX-License-Identifier: Apache-2.0
#include "input/input_worker.hpp"

#include <exception>

#include "input/input_linux.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"

namespace tolvex {

// The default handler logs through msg::Log; thread_ is initialised last, so run() starts only
// after every other member exists.
InputWorker::InputWorker(InputController& ic, size_t capacity, std::function<void(const Error&)> onError)
    : ic_(ic),
      capacity_(capacity),
      onError_(onError ? std::move(onError)
                       : std::function<void(const Error&)>(
                             [](const Error& err) { msg::Log(msg::kInputError, err); })),
      thread_([this] { run(); }) {}

InputWorker::~InputWorker() { Stop(); }

bool InputWorker::isMove(const Item& it) {
  return it.frame && it.frame->Type == FrameTypeMouse && it.frame->MouseAction == 0;
}

Error InputWorker::Enqueue(const DataFrame& df) {
  if (df.Type != FrameTypeMouse && df.Type != FrameTypeKeyboard) return {};
  Item item;
  item.frame = df;
  {
    MutexLock lk(mu_);
    if (stopping_) return Error::New("input worker stopped");
    // Coalescing needs only the newest queued item to be a move: move, press, move keeps both
    // moves. A replaced move leaves frames_ and queued_ unchanged, so Drain's count of items still
    // matches.
    if (isMove(item) && !queue_.empty() && isMove(queue_.back())) {
      queue_.back().frame = df;  // only the newest position matters
      ++stats_.coalesced;
      return {};
    }
    // Only frames count against capacity_; tasks from Post are never refused.
    if (frames_ >= capacity_) return Error::New("input queue full");
    queue_.push_back(std::move(item));
    ++frames_;
    ++queued_;
  }
  cv_.NotifyOne();
  return {};
}

void InputWorker::Post(std::function<void(InputController&)> task) {
  {
    MutexLock lk(mu_);
    if (stopping_) return;
    Item item;
    item.task = std::move(task);
    queue_.push_back(std::move(item));
    ++queued_;
  }
  cv_.NotifyOne();
}

void InputWorker::ReleaseHeld() {
  Post([this](InputController& ic) {
    if (Error err = ic.ReleaseHeld(); !err.ok()) onError_(err);
  });
}

void InputWorker::Drain() {
  MutexLock lk(mu_);
  // Items finish in queue order, so once done_ reaches this snapshot of queued_, every earlier
  // item has run; finished_ lets Drain return after the thread has ended.
  const uint64_t target = queued_;
  idleCv_.Wait(lk, [&]() REQUIRES(mu_) { return done_ >= target || finished_; });
}

void InputWorker::Stop() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.NotifyOne();
  // Skipping the join when called from the worker thread itself keeps a task that calls Stop from
  // joining its own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

InputWorker::Stats InputWorker::stats() const {
  MutexLock lk(mu_);
  return stats_;
}

void InputWorker::run() {
  MutexLock lk(mu_);
  for (;;) {
    cv_.Wait(lk, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    // While stopping, the loop keeps going until the queue is empty, so queued items still run
    // after Stop.
    if (queue_.empty()) {  // stopping, and everything queued has run
      finished_ = true;
      idleCv_.NotifyAll();
      return;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.frame) {
      --frames_;
      ++stats_.injected;
    }
    // The lock is released during injection so Enqueue and Post are not blocked by a slow desktop.
    lk.Unlock();
    try {
      if (item.frame) {
        if (Error err = ic_.ProcessDataFrame(*item.frame); !err.ok()) onError_(err);
      } else if (item.task) {
        item.task(ic_);
      }
    } catch (const std::exception& e) {
      log::Printf("PANIC in input worker: {}", e.what());
    } catch (...) {
      log::Printf("PANIC in input worker: unknown fault");
    }
    // done_ is counted even when the item threw, or Drain would wait forever.
    lk.Lock();
    ++done_;
    idleCv_.NotifyAll();
  }
}

}  // namespace tolvex
