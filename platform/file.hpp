// Reading files that someone else wrote: only regular files, opened without ever waiting for a
// pipe's writer or a device, never read past a byte limit whatever size the file claims or grows
// to, and never by a name that a NUL byte would cut short.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::platform {

inline constexpr std::string_view kNulInPath = "path holds a NUL byte";
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kTooLarge = "file too large";

// True when the text cannot reach a system call whole: the call would stop at the NUL and act on
// the shorter name before it.
bool holds_nul(std::string_view text);

enum class FileFailure { system, not_regular, too_large };

struct FileError {
  FileFailure kind;
  std::string message;  // the system's text, or kNotRegular, kTooLarge
};

[[noreturn]] void throw_exception_from_error(const FileError& e, const boost::source_location&);

using FileResult = boost::system::result<std::string, FileError>;

// The whole content of an open descriptor, which must be a regular file (a directory is refused
// with the system's "Is a directory"). Allocates and reads at most max_bytes + 1 bytes.
FileResult read_open_file(int fd, std::size_t max_bytes);

// Opens by name, following links, without blocking, and reads as read_open_file does. The error
// is its message: kNulInPath, the system's text, kNotRegular or kTooLarge.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kestrune::platform
