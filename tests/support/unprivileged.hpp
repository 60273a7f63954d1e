// SPDX-License-Identifier: Apache-2.0
// Compositors refuse to run as root, so tests run them (and the clients that must talk to
// them as their own user) under uid/gid 65534 with a private runtime folder. A test process
// that is not root runs them as itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tolvex::testing {

// Makes base + "/run" (mode 0700) as the XDG_RUNTIME_DIR of a compositor made of
// `programs` (the first names it), from the Debian package `package`. As root it also lets
// uid 65534 through base and hands the folder to it; setpriv must then be installed.
// Returns the folder, or why the compositor cannot run (a program missing, no setpriv...).
Result<std::string> MakeCompositorRuntimeDir(const std::string& base, const std::vector<std::string>& programs,
                                             const std::string& package);

// argv, prefixed with setpriv to run as uid/gid 65534 when this process is root.
std::vector<std::string> AsUnprivileged(std::vector<std::string> argv);

// The end of a log, for a skip reason.
std::string Tail(const std::string& text, size_t n = 600);

}  // namespace tolvex::testing
