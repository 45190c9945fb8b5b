// The inventory graph sent to the console page: Snapshot with its Resource and Edge records, their
// compact JSON form, the built-in sample, and the declared pod source read from the source root.
// Plain values: nothing here keeps state between calls.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::inventory {

using Json = nlohmann::json;  // objects iterate their keys in byte order

// A JSON value held as the compact text the snapshot writes for it, every object's keys in byte
// order at any depth. A live read builds thousands of these, so each is one string, not a tree.
class JsonText {
 public:
  JsonText() : text_("null") {}
  JsonText(const Json& value);  // implicit: writers build their small objects as Json
  // `text` must already be compact JSON with byte-ordered keys.
  static JsonText verbatim(std::string text);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Resource {
  std::string id;
  std::string kind;
  std::string label;
  std::string status;
  JsonText data;
};

struct Edge {
  std::string source;
  std::string target;
  std::string kind;
};

struct Snapshot {
  std::string mode;
  std::vector<Resource> resources;
  std::vector<Edge> edges;
  std::vector<std::string> diagnostics;

  static Result<Snapshot> fixture();
  static Result<Snapshot> marrowgleam(const std::filesystem::path& source_root);
  static Result<Snapshot> from_pod(Json pod);
  // The live scheduler read (live.hpp): sets `mode` to "live-read", then appends what Nomad and
  // Consul report. Fails only when the client cannot be built or an answer has the wrong shape.
  static boost::asio::awaitable<Result<void>> observe(Snapshot& snapshot, std::string nomad,
                                                      std::string consul);
};

inline constexpr std::string_view kDeclaredDiagnostic =
    "Declared relationships; not observed traffic or running health";
inline constexpr std::string_view kMissingContainers = "missing containers";
inline constexpr std::string_view kMissingName = "missing name";
inline constexpr std::string_view kUnrecognizedQuadlet =
    "unrecognized Quadlet source; enroll its pod source explicitly";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

inline constexpr std::string_view kQuadletPath = "ops/nomad/quadlet/marrowgleam.kube";
inline constexpr std::string_view kPodPath = ".marrowgleam/pod.json";
// Each of the two files; a real one is a few kilobytes.
inline constexpr std::size_t kMaxDeclaredSourceBytes = 16 << 20;

// Deeper documents are refused: copying and writing a JSON tree recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The sample pod document, as the built-in sample parses it.
extern const std::string_view kSamplePod;

// Compact UTF-8 JSON: escapes only the quotation mark, the backslash and control characters.
// Bytes that are not valid UTF-8 (from a child's output, say) are written as U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const JsonText& value);
std::string to_json(const Snapshot& snapshot);

// Appends `text` as a JSON string, written as dump_json writes one.
void append_json_string(std::string& out, std::string_view text);
// The same for text already known to be valid UTF-8.
void append_utf8_json_string(std::string& out, std::string_view text);

// Parses JSON text as the console reads documents: the reader's own error text on failure, and a
// fixed text for nesting deeper than kMaxJsonDepth.
Result<Json> parse_json(std::string_view text);

bool is_utf8(std::string_view text);

}  // namespace kestrune::inventory
