// SPDX-License-Identifier: Apache-2.0
// Small file-descriptor helpers.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tolvex {

// Writes all of data to fd, retrying short writes and EINTR. Fails with
// "write <path>: <system text>".
Error WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace tolvex
