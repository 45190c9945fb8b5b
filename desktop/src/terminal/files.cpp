#include "desktop/src/terminal/files.hpp"

#include "desktop/src/terminal/terminal.hpp"
#include "platform/runtime.hpp"

#include <simdjson.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

namespace kestrune::terminal {
namespace {

namespace asio = boost::asio;

std::string errno_text(int code) { return std::system_category().message(code); }
Error system_error(int code) { return fail(errno_text(code)); }

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

void sort_and_cut(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory;
    return a.name < b.name;  // char_traits<char> compares as unsigned bytes
  });
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
}

Result<std::vector<Entry>> list_local(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return system_error(errno);
  std::vector<Entry> entries;
  for (std::size_t seen = 0; seen < kMaxEntries;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++seen;
    if (!valid_utf8(name)) continue;
    struct stat st{};
    bool directory = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(Entry{std::string(name), directory});
  }
  ::closedir(dir);
  return entries;
}

Result<std::vector<Entry>> list_remote(const Server& server, const std::string& path) {
  auto output = ssh_output(server,
                           remote_directory(path) +
                               " && find . ! -name . -prune -type d -print0 && printf '\\000' && "
                               "find . ! -name . -prune ! -type d -print0",
                           std::nullopt);
  if (!output) return output.error();
  std::vector<Entry> entries;
  bool directory = true;
  std::string_view rest = *output;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (piece.empty()) {
      directory = false;
    } else if (piece.starts_with("./") && valid_utf8(piece.substr(2))) {
      entries.push_back(Entry{std::string(piece.substr(2)), directory});
    }
  }
  return entries;
}

Result<std::string> read_local(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(kChooseRegularFile));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  std::string text;
  constexpr std::size_t kHeld = kMaxTextBytes + 1;
  char buffer[65536];
  while (text.size() < kHeld) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kHeld - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return system_error(e);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string random_suffix(std::size_t length) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kChars[pick(random)];
  return out;
}

// A fresh file beside the target, so that the rename stays within one file system.
Result<std::pair<int, std::string>> create_temporary(const std::string& directory) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = directory + (directory.ends_with('/') ? "" : "/") + ".tmp" + random_suffix(6);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return system_error(errno);
  }
  return system_error(EEXIST);
}

Result<void> fill_temporary(int fd, const std::string& text, mode_t mode) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) return system_error(errno);
  if (::fsync(fd) != 0) return system_error(errno);
  return {};
}

Result<void> write_local(const std::string& path, const std::string& text) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return system_error(errno);
  std::string target(resolved);
  ::free(resolved);
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kChooseRegularFile));
  int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) return system_error(errno);
  ::close(probe);
  auto slash = target.rfind('/');
  if (slash == std::string::npos || target == "/") return fail(std::string(kNoParent));
  std::string parent = slash == 0 ? "/" : target.substr(0, slash);

  auto temporary = create_temporary(parent);
  if (!temporary) return temporary.error();
  auto [fd, name] = *temporary;
  auto filled = fill_temporary(fd, text, st.st_mode & 07777);
  int closed = ::close(fd);
  if (filled && closed != 0) filled = system_error(errno);
  if (!filled) {
    ::unlink(name.c_str());
    return filled;
  }
  if (::rename(name.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return fail(std::string(kPersistFailed) + errno_text(e));
  }
  return {};
}

std::string remote_write_script(const std::string& path, std::size_t length) {
  const std::string indent(19, ' ');
  std::string rp = remote_path(path);
  std::string script = "target=" + rp + "\n";
  for (std::string line : {
           std::string("test -f \"$target\" && test -w \"$target\" && test ! -L \"$target\" || exit 1"),
           std::string("tmp=$(mktemp \"${target%/*}/.kestrune.XXXXXXXX\") || exit 1"),
           std::string("trap 'rm -f \"$tmp\"' EXIT"),
           std::string("cp -p \"$target\" \"$tmp\" &&"),
           "cat > \"$tmp\" && test \"$(wc -c < \"$tmp\")\" -eq " + std::to_string(length) + " &&",
       })
    script += indent + line + "\n";
  script += indent + "mv -f \"$tmp\" \"$target\"";
  return script;
}

// A task that throws is the framework's failure, not the file's.
template <class T, class F>
asio::awaitable<Result<T>> on_pool(F work) {
  std::optional<Result<T>> done;
  std::exception_ptr crashed;
  try {
    auto result = co_await platform::on_blocking_pool(std::move(work));
    done.emplace(std::move(result));
  } catch (...) {
    crashed = std::current_exception();
  }
  if (done) co_return std::move(*done);
  try {
    std::rethrow_exception(crashed);
  } catch (const std::exception& e) {
    co_return fail(err(e));
  } catch (...) {
    co_return fail("blocking task failed");
  }
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<Entry>& listing) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : listing)
    out.push_back(nlohmann::ordered_json{{"name", e.name}, {"directory", e.directory}});
  return out;
}

Result<std::vector<Entry>> list_directory(const std::optional<Server>& server,
                                          const std::string& path) {
  if (holds_nul(path)) return fail(std::string(kNulInArgument));
  auto entries = server ? list_remote(*server, path) : list_local(path);
  if (entries) sort_and_cut(*entries);
  return entries;
}

Result<std::string> read_text_file(const std::optional<Server>& server, const std::string& path) {
  if (holds_nul(path)) return fail(std::string(kNulInArgument));
  auto text = server ? ssh_output(*server,
                                  "test -f " + remote_path(path) + " && head -c " +
                                      std::to_string(kMaxTextBytes + 1) + " " + remote_path(path),
                                  std::nullopt)
                     : read_local(path);
  if (!text) return text;
  if (text->size() > kMaxTextBytes || holds_nul(*text)) return fail(std::string(kTextTooLarge));
  if (!valid_utf8(*text)) return fail(std::string(kNotUtf8));
  return text;
}

Result<void> write_text_file(const std::optional<Server>& server, const std::string& path,
                             const std::string& text) {
  if (text.size() > kMaxTextBytes || holds_nul(text)) return fail(std::string(kTextTooLarge));
  if (holds_nul(path)) return fail(std::string(kNulInArgument));
  if (!server) return write_local(path, text);
  auto done = ssh_output(*server, remote_write_script(path, text.size()), text);
  if (!done) return done.error();
  return {};
}

// Each task is named before the co_await: g++ 12 destroys a temporary argument of a coroutine
// call inside a co_await expression twice.
asio::awaitable<Result<std::vector<Entry>>> browse_directory(std::optional<Server> server,
                                                             std::string path) {
  auto task = [server = std::move(server), path = std::move(path)] {
    return list_directory(server, path);
  };
  co_return co_await on_pool<std::vector<Entry>>(std::move(task));
}

asio::awaitable<Result<std::string>> read_workspace_file(std::optional<Server> server,
                                                         std::string path) {
  auto task = [server = std::move(server), path = std::move(path)] {
    return read_text_file(server, path);
  };
  co_return co_await on_pool<std::string>(std::move(task));
}

asio::awaitable<Result<void>> write_workspace_file(std::optional<Server> server, std::string path,
                                                   std::string text) {
  auto task = [server = std::move(server), path = std::move(path), text = std::move(text)] {
    return write_text_file(server, path, text);
  };
  co_return co_await on_pool<void>(std::move(task));
}

}  // namespace kestrune::terminal
