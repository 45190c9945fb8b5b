// The operator's infrastructure sources in the source root: which relative paths count as sources
// (`allowed`), a bounded walk that lists them (`list`), and a contained, bounded read of one of
// them (`read`). Nothing here writes, follows a symbolic link into a source, or reads past a limit.
#pragma once

#include "platform/result.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::workspace {

// Walk order matters: when the entry budget runs out, earlier roots have been listed.
inline constexpr std::array<std::string_view, 11> kRoots = {
    "workspace.zq",  "terminal-ide/README.md", "terminal-ide/NOTEBOOK.md",
    "iac/nomad",     "iac/k8s",                "iac/terraform",
    "iac/examples",  "ops/nomad/jobs",         "ops/nomad/terraform",
    "ansible",       "docs"};
inline constexpr std::array<std::string_view, 6> kExtensions = {"yaml", "yml", "hcl",
                                                                 "tf",   "zq",  "md"};

inline constexpr std::size_t kEntryBudget = 2000;  // directory entries read by one listing
inline constexpr unsigned kMaxDepth = 5;           // the roots themselves are depth 0
inline constexpr std::size_t kMaxNames = 200;
inline constexpr std::size_t kMaxSourceBytes = 131072;

inline constexpr std::string_view kUnavailable = "workspace unavailable";
inline constexpr std::string_view kOutsideRoots = "source outside supported workspace roots";
inline constexpr std::string_view kEscapes = "source escapes workspace";
inline constexpr std::string_view kSymlinkDenied = "symlink source denied";
inline constexpr std::string_view kTooLarge = "source too large";
inline constexpr std::string_view kNotRegular = "source is not a regular file";

// True when `prefix`'s components are the first components of `path`, split as the console
// compares paths (identity::path_components).
bool has_prefix(std::string_view path, std::string_view prefix);

bool allowed(std::string_view rel);

// Sorted relative paths of the sources, at most kMaxNames of them.
Result<std::vector<std::string>> list(const std::filesystem::path& root);

// One step of `list`: every call of one listing shares `budget` and `out`.
Result<void> walk(const std::filesystem::path& root, const std::string& rel, unsigned depth,
                  std::size_t& budget, std::vector<std::string>& out);

// The source's text, or the reason it is refused.
Result<std::string> read(const std::filesystem::path& root, std::string_view rel);

// Text for bytes that may not be UTF-8: each ill-formed sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestrune::workspace
