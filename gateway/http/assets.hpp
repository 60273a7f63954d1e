// SPDX-License-Identifier: Apache-2.0
// The viewer page's files, compiled into the gateway (generated from gateway/web/ at build
// time by embed_assets.cmake): nothing to install, nothing fetched at run time.
#pragma once

#include <span>
#include <string_view>

namespace tolvex::gateway {

struct WebAsset {
  std::string_view path;  // URL path, "/index.html"
  std::string_view type;  // Content-Type
  std::string_view body;
};

std::span<const WebAsset> WebAssets();

}  // namespace tolvex::gateway
