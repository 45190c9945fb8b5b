// The console's fixed pages and the editor library's files. Fixed pages are files compiled into
// the program (every file of console/assets/ under its name there, plus the graph library as
// "vendor/cytoscape.min.js"); editor files are read from the AssetRoot and never from outside it.
#pragma once

#include "console/src/web/web.hpp"

#include <span>
#include <string_view>

namespace kestrune::web {

struct EmbeddedAsset {
  std::string_view name;
  std::string_view bytes;
};

// Generated at build time from the listed files.
std::span<const EmbeddedAsset> embedded_assets();

// The bytes of a compiled-in file. An unknown name is a programming fault and stops the program,
// so a route naming a file that is not compiled in fails on the first router build.
std::string_view embedded_asset(std::string_view name);

// 200 with the asset's bytes and Content-Type as its only header of its own.
Handler fixed_page(std::string_view asset, std::string_view content_type);

// "/vendor/monaco/vs/*path": a regular file inside the canonical AssetRoot, else an empty 404.
asio::awaitable<Response> editor_file(const Call& call);

// Content-Type by the last component's extension, compared exactly.
std::string_view editor_content_type(const std::filesystem::path& file);

}  // namespace kestrune::web
