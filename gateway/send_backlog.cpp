// SPDX-License-Identifier: Apache-2.0
#include "send_backlog.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tolvex::gateway {

bool LimitUnsent(int fd, size_t bytes) {
  int v = static_cast<int>(bytes);
  return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0;
}

size_t UnsentBytes(int fd) {
  int n = 0;
  // SIOCOUTQNSD counts bytes queued but not yet sent, leaving out those sent and not yet
  // acknowledged; a failed call reads as 0.
  if (ioctl(fd, SIOCOUTQNSD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

}  // namespace tolvex::gateway
