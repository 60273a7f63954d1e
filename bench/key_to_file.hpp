// SPDX-License-Identifier: Apache-2.0
// The key-latency loop of the desktop input benchmarks: each iteration presses and releases
// "a" through the input controller and waits (up to 5 s) until the terminal that has the
// keyboard, running `cat > file`, has written one more byte. Used by the wlroots and GNOME
// benches, each with its own compositor and terminal.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "input/input_linux.hpp"
#include "protocol/data_frame.hpp"

namespace tolvex::bench {

inline off_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

inline void keyToFileLoop(benchmark::State& state, InputController& ic, const std::string& file) {
  DataFrame key;
  key.Type = FrameTypeKeyboard;
  key.KeyCode = 65;
  key.KeyChar = "a";
  off_t want = 0;
  for (auto _ : state) {
    key.KeyAction = 1;
    Error err = ic.ProcessDataFrame(key);
    key.KeyAction = 0;
    if (err.ok()) err = ic.ProcessDataFrame(key);
    if (!err.ok()) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    ++want;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fileSize(file) < want) {
      if (std::chrono::steady_clock::now() > until) {
        state.SkipWithError("the key did not arrive");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace tolvex::bench
