// SPDX-License-Identifier: Apache-2.0
// How much of a link's send backlog the kernel may hold. A socket's send buffer grows to
// megabytes on its own; on a slow link those are seconds of pictures, and a sound frame or
// message queued after them waits that long, though the link's queue would have let it pass.
// So a link's socket takes only a little more than it can send at once (TCP_NOTSENT_LOWAT:
// the bytes not yet sent are kept under a bound, those in flight are not counted), and its
// writer hands the next frame over only when the kernel is nearly done with the last one:
// the backlog stays in the queue, which knows what goes first and which pictures to drop.
// Thread-safety: plain functions on a socket descriptor.
#pragma once

#include <cstddef>

namespace tolvex::gateway {

// Unsent bytes a link's socket holds before the writer waits (64 KiB: 26 ms at 20 Mbit/s).
inline constexpr size_t kMaxUnsentBytes = 64u << 10;

// Keeps the socket's unsent bytes near `bytes`: it reports itself writable only below that.
// False when the system does not support it (the writer then never waits).
bool LimitUnsent(int fd, size_t bytes);
// Bytes the socket holds that have not been sent yet; 0 when that cannot be known.
size_t UnsentBytes(int fd);

}  // namespace tolvex::gateway
