// SPDX-License-Identifier: Apache-2.0
#include "util/file.hpp"

#include <unistd.h>

#include <cerrno>

namespace tolvex {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    // Writes from the current offset, so a short write continues where it stopped.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR returns at once; bytes already written stay in the file.
      return ErrnoError("write " + path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace tolvex
