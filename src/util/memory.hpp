// SPDX-License-Identifier: Apache-2.0
// Allocator settings for the long-running programs.
#pragma once

namespace tolvex {

// Keeps freed heap memory for reuse instead of handing it back to the kernel after every
// large free. Frames and file chunks are hundreds of kilobytes each, allocated and freed many
// times a second; without this each one pays fresh page faults (several times the cost of the
// copy itself on a virtual machine). Call once at the start of main.
void TuneAllocator();

}  // namespace tolvex
