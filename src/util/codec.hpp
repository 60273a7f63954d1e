// SPDX-License-Identifier: Apache-2.0
// Standard base64 (RFC 4648 alphabet, padded, strict) and lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tolvex {

std::string Base64Encode(std::string_view bytes);
// Fails on any byte outside the alphabet, missing or wrong padding, or non-zero trailing bits
// ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view bytes);

}  // namespace tolvex
