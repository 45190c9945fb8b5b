#include "console/src/workspace/workspace.hpp"

#include "console/src/identity/identity.hpp"
#include "console/src/inventory/inventory.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

#include <unicode/unistr.h>

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace kestrune::workspace {
namespace fs = std::filesystem;

namespace {

Error os_error(int code) { return fail(std::system_category().message(code)); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_plain_name(std::string_view c) { return c != "/" && c != "." && c != ".."; }

bool starts_with(const std::vector<std::string_view>& path,
                 const std::vector<std::string_view>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

const std::vector<std::vector<std::string_view>>& root_components() {
  static const auto split = [] {
    std::vector<std::vector<std::string_view>> out;
    for (auto root : kRoots) out.push_back(identity::path_components(root));
    return out;
  }();
  return split;
}

using platform::CloseDir;
using platform::Fd;

// Why one name of a source path did not open: a link is refused by name, anything else is the
// system's error.
Error open_error(int directory_fd, const std::string& name, int code) {
  struct stat st {};
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return fail(std::string(kSymlinkDenied));
  return os_error(code);
}

Error source_error(const platform::FileError& e) {
  if (e.kind == platform::FileFailure::not_regular) return fail(std::string(kNotRegular));
  if (e.kind == platform::FileFailure::too_large) return fail(std::string(kTooLarge));
  return fail(e.message);
}

}  // namespace

bool has_prefix(std::string_view path, std::string_view prefix) {
  return starts_with(identity::path_components(path), identity::path_components(prefix));
}

bool allowed(std::string_view rel) {
  // The system would read the name only up to the NUL: another file than the one checked here.
  if (platform::holds_nul(rel)) return false;
  auto parts = identity::path_components(rel);
  if (parts.empty() || !std::all_of(parts.begin(), parts.end(), is_plain_name)) return false;
  const auto& roots = root_components();
  if (std::none_of(roots.begin(), roots.end(),
                   [&](const auto& root) { return starts_with(parts, root); }))
    return false;
  auto name = parts.back();
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

std::string lossy_utf8(std::string_view bytes) {
  if (inventory::is_utf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

Result<std::vector<std::string>> list(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(std::string(kUnavailable));
  std::size_t budget = kEntryBudget;
  std::vector<std::string> out;
  for (auto r : kRoots) {
    auto walked = walk(root, std::string(r), 0, budget, out);
    if (!walked) return walked.error();
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> walk(const fs::path& root, const std::string& rel, unsigned depth,
                  std::size_t& budget, std::vector<std::string>& out) {
  if (depth > kMaxDepth || budget == 0 || out.size() >= kMaxNames) return {};

  // A link anywhere on the way (a linked "iac", say) takes the whole path out of the listing.
  std::string path = root.native();
  struct stat st {};
  bool found = false;
  for (auto c : identity::path_components(rel)) {
    path += '/';
    path.append(c);
    found = exists(path);
    if (!found) continue;
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) return {};
  }
  if (!found) return {};

  if (S_ISREG(st.st_mode)) {
    if (allowed(rel)) out.push_back(lossy_utf8(rel));
    return {};
  }

  // Anything else must open as a directory: a socket or a pipe fails the listing here.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    int e = errno;
    ::close(fd);
    return os_error(e);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry && errno == 0) break;
    std::string_view name = entry ? entry->d_name : "";
    if (entry && (name == "." || name == "..")) continue;
    if (budget == 0) return {};
    --budget;
    if (!entry) return os_error(errno);
    if (name.front() == '.') continue;
    std::string child = rel;
    child += '/';
    child += name;
    auto walked = walk(root, child, depth + 1, budget, out);
    if (!walked) return walked;
  }
  return {};
}

Result<std::string> read(const fs::path& root, std::string_view rel) {
  if (!allowed(rel)) return fail(std::string(kOutsideRoots));
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  fs::path target = fs::canonical(canonical_root / fs::path(rel), ec);
  if (ec) return fail(ec.message());
  if (!has_prefix(target.native(), canonical_root.native())) return fail(std::string(kEscapes));

  // Opened one name at a time from the root and never through a link, even one that stays
  // inside: a directory swapped for a link after the checks above is not followed.
  Fd file(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (file.fd < 0) return os_error(errno);
  auto parts = identity::path_components(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name(parts[i]);
    const bool last = i + 1 == parts.size();
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY;
    if (last) {
      // A pipe would wait for a writer and a device might never end: neither is opened.
      struct stat st {};
      if (::fstatat(file.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
      if (S_ISLNK(st.st_mode)) return fail(std::string(kSymlinkDenied));
      if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
      flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    }
    Fd next(::openat(file.fd, name.c_str(), flags));
    if (next.fd < 0) return open_error(file.fd, name, errno);
    file = std::move(next);
  }
  auto text = platform::read_open_file(file.fd, kMaxSourceBytes);
  if (!text) return source_error(text.error());
  if (!inventory::is_utf8(*text)) return fail(std::string(inventory::kNotUtf8));
  return std::move(*text);
}

}  // namespace kestrune::workspace
