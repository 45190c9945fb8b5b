/*
 * Sorts an IDE address into the program's own window or the system browser, and writes proposal
 * text to a file the user picks. open_ide validates through ide_target, then does the opening on
 * the main thread; the window it creates carries ide_navigation_allowed as its filter, which
 * applies the same loopback_http test that chose the window. save_proposal checks the size,
 * reduces the suggested name to one path component, then runs the dialog and write_proposal on the
 * blocking pool, since both wait.
 */
#include "desktop/src/main/ide.hpp"

#include "platform/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrune::desktop {

namespace {

bool loopback_http(const url::Url& u) {
  return u.scheme == "http" && u.host && u.host->text == "127.0.0.1";
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte, or 0xF8 and above, gives
    // 0 and is refused. For E2 82 AC, n is 3 and cp starts as 0x2, then becomes 0x82 and 0x20AC.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n;
  }
  return true;
}

std::string os_error(int code) { return std::system_category().message(code); }

}  // namespace

Result<IdeTarget> ide_target(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail(std::string(kInvalidIdeUrl));
  const auto& u = *parsed;
  bool web = u.scheme == "http" || u.scheme == "https";
  if (!web || !u.host || u.host->text.empty() || !u.username.empty() || !u.password.empty())
    return fail(std::string(kNotCapabilityUrl));
  return IdeTarget{u, loopback_http(u)};
}

bool ide_navigation_allowed(std::string_view target) {
  auto parsed = url::parse(target);
  return parsed && loopback_http(*parsed);
}

boost::asio::awaitable<Result<void>> open_ide(shell::App& app, std::string text) {
  auto target = ide_target(text);
  if (!target) co_return target.error();
  std::string href = target->url.href();
  bool in_window = target->in_window;
  // Windows and the opener belong to the main thread.
  auto work = [&app, href, in_window]() -> Result<void> {
    if (!in_window) return app.open_uri(href);
    // The label finds an IDE window that is already open, which is then reused. Its filter was set
    // at creation, and href already meets the same test here, because in_window came from
    // loopback_http.
    if (auto* window = app.window(kIdeWindow)) {
      window->navigate(href);
      window->focus();
      return {};
    }
    auto created = app.create_window({.label = std::string(kIdeWindow),
                                      .title = std::string(kIdeTitle),
                                      .url = href,
                                      .size = {1200, 800},
                                      .min_size = std::nullopt,
                                      .background = std::nullopt,
                                      .navigation_filter = ide_navigation_allowed});
    if (!created) return created.error();
    return {};
  };
  co_return co_await shell::on_main_thread(std::move(work));
}

std::string suggested_file_name(std::string_view name) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // Empty parts and "." are skipped while ".." counts: "a/b/./" gives "b", but "a/.." ends on ".."
  // and falls back to the default name, as do "" and "/".
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == ".." || !valid_utf8(*last)) return std::string(kDefaultProposalName);
  return std::string(*last);
}

Result<void> write_proposal(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A signal can interrupt the call before any byte is written; the same remainder is then tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    written += std::size_t(n);
  }
  // "Saved" must mean on disk, not in the page cache.
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return fail(os_error(code));
  }
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

boost::asio::awaitable<Result<bool>> save_proposal(shell::App& app, std::string name, std::string text) {
  // Exactly 1048576 bytes still passes; a larger text fails before any dialog appears.
  if (text.size() > kMaxProposalBytes) co_return fail(std::string(kProposalTooLarge));
  auto suggested = suggested_file_name(name);
  auto work = [&app, suggested = std::move(suggested), text = std::move(text)]() -> Result<bool> {
    auto chosen = app.save_dialog_blocking(suggested);
    if (!chosen) return chosen.error();
    if (!*chosen) return false;
    auto written = write_proposal(**chosen, text);
    if (!written) return written.error();
    return true;
  };
  co_return co_await platform::on_blocking_pool(std::move(work));
}

}  // namespace kestrune::desktop
