// A child for tests: prints every descriptor it holds and what it names, "N TARGET" one a line in
// ascending order, leaving out the descriptor it reads the list through. Run as a stand-in for
// podman, ssh or a login shell, it shows what a child of the program inherits.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1;
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(dir);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
