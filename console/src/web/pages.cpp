#include "console/src/web/pages.hpp"

#include "platform/runtime.hpp"

#include <boost/beast/http/field.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kestrune::web {

namespace fs = std::filesystem;

std::string_view embedded_asset(std::string_view name) {
  for (const auto& asset : embedded_assets())
    if (asset.name == name) return asset.bytes;
  std::fprintf(stderr, "no compiled-in file named %.*s\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

Handler fixed_page(std::string_view asset, std::string_view content_type) {
  auto bytes = embedded_asset(asset);
  return [bytes, content_type](const Call&) -> asio::awaitable<Response> {
    co_return bytes_answer(content_type, std::string(bytes));
  };
}

std::string_view editor_content_type(const fs::path& file) {
  const std::string name = file.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension == "js") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "ttf") return "font/ttf";
  return "application/octet-stream";
}

namespace {

// True when `inner` is `outer` or below it, comparing whole components.
bool within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

struct EditorFile {
  std::string bytes;
  std::string_view content_type;
};

// Every refusal is the same empty 404, so the reasons are not told apart.
std::optional<EditorFile> read_editor_file(const fs::path& asset_root, const std::string& rest) {
  if (rest.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  auto root = fs::canonical(asset_root, ec);
  if (ec) return std::nullopt;
  auto file = fs::canonical(root / rest, ec);
  if (ec || !within(root, file)) return std::nullopt;

  // O_NOFOLLOW: the file checked above is the one read, even if a link appears in its place.
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it is refused below.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  EditorFile out{{}, editor_content_type(file)};
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  while (ok) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

asio::awaitable<Response> editor_file(const Call& call) {
  auto rest = path_rest(call);
  if (!rest) co_return rejection(http::status::bad_request, rest.error());
  // Named: g++ 12 destroys a capturing lambda twice when it is a temporary in a co_await.
  auto task = [root = call.asset_root.path, name = std::move(*rest)] {
    return read_editor_file(root, name);
  };
  std::optional<EditorFile> file;
  try {
    file = co_await platform::on_blocking_pool(std::move(task));
  } catch (const std::exception&) {
    file.reset();
  }
  if (!file) co_return empty_answer(http::status::not_found);
  co_return bytes_answer(file->content_type, std::move(file->bytes));
}

}  // namespace kestrune::web
