// The gateway's small persistent records (guessing counters, host ID reservations) in its
// state folder: written whole to a temporary file, synced and renamed over the old one, so
// a crash leaves either the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "util/error.hpp"

namespace tolvex::gateway {

// Writes `data` to path through path.tmp, synced and renamed over it, with `mode` whatever
// the umask says; the folder must exist.
Error WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode);
// Writes `data` to dir/name atomically (mode 0600); creates dir (0700) when missing.
Error WriteStateFile(const std::string& dir, const std::string& name, const std::string& data);
// The file's content; nothing when it does not exist; an error when it cannot be read.
Result<std::optional<std::string>> ReadStateFile(const std::string& dir, const std::string& name);

}  // namespace tolvex::gateway
