#include "console/src/web/pages.hpp"

#include "platform/fd.hpp"
#include "platform/file.hpp"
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

// No answer larger than this can reach the page through the desktop's scheme handler anyway; the
// largest file of the editor library is under 6 MB.
constexpr std::size_t kMaxEditorFileBytes = 16 * 1024 * 1024;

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
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it is refused as not regular.
  platform::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return std::nullopt;
  auto bytes = platform::read_open_file(fd.fd, kMaxEditorFileBytes);
  if (!bytes) return std::nullopt;
  return EditorFile{std::move(*bytes), editor_content_type(file)};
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
