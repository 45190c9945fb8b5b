#include "platform/file.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kestrune::platform {

namespace {

FileError system_error(int code) {
  return {FileFailure::system, std::system_category().message(code)};
}

}  // namespace

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void throw_exception_from_error(const FileError& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

FileResult read_open_file(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode))
    return FileError{FileFailure::not_regular, std::system_category().message(EISDIR)};
  if (!S_ISREG(st.st_mode)) return FileError{FileFailure::not_regular, std::string(kNotRegular)};
  const auto claimed = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (claimed > max_bytes) return FileError{FileFailure::too_large, std::string(kTooLarge)};

  // One byte more than the limit tells a file that grew past it from one that ends there.
  const std::size_t cap = max_bytes + 1;
  std::string text(claimed + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got == cap) break;
      text.resize(std::min(cap, std::max(text.size() * 2, std::size_t{4096})));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return FileError{FileFailure::too_large, std::string(kTooLarge)};
  text.resize(got);
  return text;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  if (holds_nul(path.native())) return fail(std::string(kNulInPath));
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return fail(std::system_category().message(errno));
  auto text = read_open_file(file.fd, max_bytes);
  if (!text) return fail(std::move(text.error().message));
  return std::move(*text);
}

}  // namespace kestrune::platform
