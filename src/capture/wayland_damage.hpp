// SPDX-License-Identifier: Apache-2.0
// WaylandDamage: what changes on a wlroots compositor's outputs, told to the grabbers'
// ChangeWatches, so a still desktop costs no capture.
//
// A connection of its own, read by one thread, keeps one screencopy frame per output
// waiting with copy_with_damage: the compositor completes it only once something on that
// output was drawn, and says where (damage events, in the output's pixels). Those
// rectangles go to the watches in virtual-desktop coordinates; the frame's pixels are not
// used (the grabbers capture what they need themselves). Outputs appearing, going away,
// moving or changing size are layout changes. A lost connection counts as "everything
// changed" and is tried again every second.
//
// Thread-safety: NewWatch may be called from any thread; the destructor stops the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "capture/changes.hpp"
#include "util/error.hpp"

namespace tolvex {

class WaylandDamage {
 public:
  // Connects to the compositor (socket as for WaylandDisplay) and starts watching. Fails
  // when it cannot be reached or cannot report damage (screencopy below version 2).
  static Result<std::unique_ptr<WaylandDamage>> Start(const std::string& socket);
  ~WaylandDamage();
  WaylandDamage(const WaylandDamage&) = delete;
  WaylandDamage& operator=(const WaylandDamage&) = delete;

  std::shared_ptr<ChangeWatch> NewWatch() { return hub_.NewWatch(); }
  // Grows whenever the output layout changed (or the connection was lost or came back),
  // before the watches are told; equal values mean the layout seen then still holds.
  uint64_t LayoutGeneration() const { return layoutGen_.load(); }

  struct Conn;

 private:
  WaylandDamage() = default;
  void run();

  std::string socket_;
  ChangeHub hub_;
  std::unique_ptr<Conn> conn_;  // used by the thread only, once it runs
  int wakeFd_ = -1;  // written once, to stop the thread
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> layoutGen_{0};
  std::jthread thread_;  // last: started when everything it uses exists
};

}  // namespace tolvex
