/*
 * Finds the stored page for a request path, unpacks it, and prepares the script sources of a
 * content security policy. Lookups scan the table the store was given and return pointers into it,
 * so they stay valid only as long as that table.
 */
#include "shell/page_store.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kestrune::shell {

constexpr std::string_view kCorruptEntry = "page store entry is corrupt";

const PageEntry* PageStore::find(std::string_view path) const {
  for (const auto& e : entries_)
    if (e.path == path) return &e;
  return nullptr;
}

// For "/docs/" the tries are "/docs/", "/docs/.html", "/docs/index.html" and "/index.html". A
// missing "/app.js" therefore also yields the index page; use find() to learn whether a path
// exists.
const PageEntry* PageStore::lookup(std::string_view path) const {
  if (auto* e = find(path)) return e;
  std::string candidate(path);
  candidate += ".html";
  if (auto* e = find(candidate)) return e;
  candidate.assign(path);
  // "/docs/" + "/index.html" would never name a stored path.
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
  candidate += "/index.html";
  if (auto* e = find(candidate)) return e;
  return find(kIndex);
}

std::vector<std::string> PageStore::script_digests() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (!e.path.ends_with(".js")) continue;
    out.push_back("'sha256-" + std::string(e.sha256_base64) + "'");
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> decompress(const PageEntry& entry) {
  // One byte more than recorded, so that a longer stream fails instead of fitting.
  std::string out(entry.size + 1, '\0');
  // Goes in as the buffer's capacity and comes out as the number of bytes written.
  std::size_t written = out.size();
  auto status = BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &written,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // With a recorded size of 10 the buffer holds 11: an 11-byte page decodes but fails the size
  // check, and a longer one fails in the decoder.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || written != entry.size)
    return fail(std::string(kCorruptEntry));
  out.resize(written);
  return out;
}

std::string with_script_sources(std::string_view policy, const std::vector<std::string>& sources) {
  std::string extra;
  for (const auto& s : sources) extra += " " + s;
  std::string out;
  bool added = false;
  std::size_t start = 0;
  // The bound includes the end so that an empty policy or a trailing ";" passes through as one
  // empty directive.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto directive = policy.substr(start, end - start);
    out += directive;
    auto name = directive.substr(directive.find_first_not_of(' ') == std::string_view::npos
                                     ? directive.size()
                                     : directive.find_first_not_of(' '));
    // The space keeps "script-src-elem" from matching, and only the first script-src gets the
    // sources.
    if (!added && (name == "script-src" || name.starts_with("script-src "))) {
      out += extra;
      added = true;
    }
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  if (!added && !sources.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src" + extra;
  }
  return out;
}

}  // namespace kestrune::shell
