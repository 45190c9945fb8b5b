// The enrolled workspace's identity, read from ".kestrune/identity.json" under the execution root.
// The console never writes the file; Identity::load reads and checks it anew on every call, keeps
// no state, and fails with one message text that callers show unchanged.
#pragma once

#include "platform/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::identity {

inline constexpr std::string_view kIdentityPath = ".kestrune/identity.json";
// One text for both: the tool that enrolls the workspace must be run again either way.
inline constexpr std::string_view kMovedOrSchema =
    "workspace moved or identity schema changed; re-enroll explicitly";
inline constexpr std::uint32_t kSchema = 1;
// A real identity is a few hundred bytes; a larger file is not one and is not read whole.
inline constexpr std::size_t kMaxIdentityBytes = 1 << 20;

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated, bare 32 digits, braced or "urn:uuid:" form, hex digits in either case. The error
  // is the parser's description of what is wrong.
  static Result<Uuid> parse(std::string_view text);
  // Lower-case hyphenated, 36 characters.
  std::string text() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct Identity {
  std::uint32_t schema = 0;
  Uuid workspace_id;
  std::string name;
  std::filesystem::path root;  // as the file writes it
  std::string backend;
  std::string tofu_workspace;
  std::filesystem::path tofu_binary;

  static Result<Identity> load(const std::filesystem::path& execution_root);
};

// Splits a path as the console compares paths: a leading "/" is a component of its own, empty
// components (doubled or trailing slashes) vanish, "." counts only as the very first component,
// and ".." is a plain name, never resolved.
std::vector<std::string_view> path_components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);

}  // namespace kestrune::identity
