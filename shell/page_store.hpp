// The pages a program serves at its own origin: files compressed with Brotli at build time
// (tools/page_store_gen.cpp writes the table), looked up by exact path with the fall-backs of a
// single-page site, and decompressed when served.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

struct PageEntry {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;           // uncompressed bytes
  std::string_view sha256_base64; // digest of the uncompressed bytes
};

class PageStore {
 public:
  static constexpr std::string_view kIndex = "/index.html";

  PageStore() = default;
  explicit PageStore(std::span<const PageEntry> entries) : entries_(entries) {}

  std::span<const PageEntry> entries() const { return entries_; }

  // Exact path, then path + ".html", then path + "/index.html", then "/index.html"; nullptr only
  // when the store has no index either.
  const PageEntry* lookup(std::string_view path) const;
  const PageEntry* find(std::string_view path) const;

  // "'sha256-<base64>'" for every script (".js") of the store, sorted by their text: the sources
  // a policy's script-src needs so that exactly these files may run.
  std::vector<std::string> script_digests() const;

 private:
  std::span<const PageEntry> entries_;
};

// The entry's bytes as they were before compression. Fails when the stored bytes are not a
// complete Brotli stream of the recorded size.
Result<std::string> decompress(const PageEntry& entry);

// The policy text with `sources` added to its script-src directive (appended there when it has
// one, else added as a directive of its own).
std::string with_script_sources(std::string_view policy, const std::vector<std::string>& sources);

}  // namespace kestrune::shell
