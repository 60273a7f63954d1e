// SPDX-License-Identifier: Apache-2.0
// The gateway's small persistent records (guessing counters, host ID reservations, its
// generated certificate) in its state folder: written whole to a fresh temporary file of
// a unique name (never one that already exists, so a planted link or file there is not
// written through), synced and renamed over the old one, so a crash leaves either the old
// or the new content, never a mix. Read back only from regular files, up to a size bound.
// The folder itself must be writable by its owner alone: another user able to write there
// could swap the files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "util/error.hpp"

namespace tolvex::gateway {

// The largest state file read back (the reservations of 200,000 hosts fit well).
inline constexpr size_t kMaxStateFileBytes = 64u << 20;

// Writes `data` to path through a new temporary file next to it, synced and renamed over
// it, with `mode` whatever the umask says; the folder must exist.
Error WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode);
// Creates the state folder (0700) when missing; refuses one that is not a folder, or that
// users other than its owner can write (group or others write bits, unless only root can
// swap its entries), with an error saying how to mend it.
Error PrepareStateDir(const std::string& dir);
// Writes `data` to dir/name atomically (mode 0600); creates dir (0700) when missing.
Error WriteStateFile(const std::string& dir, const std::string& name, const std::string& data);
// The file's content; nothing when it does not exist; an error when it cannot be read, is
// not a regular file (a FIFO, a device, a link) or is larger than `max` bytes.
Result<std::optional<std::string>> ReadStateFile(const std::string& dir, const std::string& name,
                                                 size_t max = kMaxStateFileBytes);
// The same for a whole path; `followLinks` lets a symbolic link lead to the regular file
// (files the operator names, such as -cert).
Result<std::optional<std::string>> ReadBoundedFile(const std::string& path, size_t max = kMaxStateFileBytes,
                                                   bool followLinks = false);

}  // namespace tolvex::gateway
