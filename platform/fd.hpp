// Owners of raw descriptors for code that must use the POSIX calls directly (openat, O_NOFOLLOW).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>

namespace kestrune::platform {

// Closes its descriptor when it goes; -1 owns nothing.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
};

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

}  // namespace kestrune::platform
