// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the transfer tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transfer/file_transfer.hpp"
#include "util/crypto.hpp"
#include "util/mutex.hpp"

namespace tolvex::testing {

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string RandomBytes(size_t n, unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng() & 0xff);
  return s;
}

// Progress calls seen by a manager, per transfer ID.
class ProgressLog {
 public:
  ProgressCallback Callback() {
    return [this](const std::shared_ptr<FileTransfer>& t, int pct) {
      std::string id = t->Snapshot().ID;
      MutexLock lk(mu_);
      calls_[id].push_back(pct);
      cv_.NotifyAll();
    };
  }
  std::vector<int> For(const std::string& id) {
    MutexLock lk(mu_);
    return calls_[id];
  }
  // Waits (in real time) until the transfer has seen n calls.
  bool WaitFor(const std::string& id, size_t n) {
    MutexLock lk(mu_);
    return cv_.WaitFor(lk, std::chrono::seconds(60), [&]() REQUIRES(mu_) { return calls_[id].size() >= n; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::map<std::string, std::vector<int>> calls_ GUARDED_BY(mu_);
};

}  // namespace tolvex::testing
