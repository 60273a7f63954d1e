// SPDX-License-Identifier: Apache-2.0
#include "util/memory.hpp"

#include <malloc.h>

namespace tolvex {

void TuneAllocator() {
  // Blocks up to 32 MiB come from the heap (a whole 8 MiB frame included), and up to 64 MiB of
  // free space may stay at the heap's top. Memory use stays bounded by the peak in flight.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace tolvex
