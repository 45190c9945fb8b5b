// A real OpenSSH server for tests and benchmarks: host and user keys generated into a temporary
// folder, its own sshd_config (no PAM, the key only) on a free loopback port, and an `ssh`
// wrapper put first on PATH that adds `-F` with a client configuration naming the key and a
// known_hosts file. "kestrune-test" is a known host; "kestrune-unknown" is the same server with
// an empty known_hosts. The server is stopped by its pid when the harness goes.
#pragma once

#include "desktop/src/terminal/ssh.hpp"
#include "platform/child.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrune::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end; its output is discarded.
inline int run_program(std::vector<std::string> argv) {
  auto child = platform::Child::spawn({std::move(argv), true, {}, {}, false});
  if (!child) throw std::runtime_error(child.error().message);
  char buffer[4096];
  while (::read(child->output_fd(), buffer, sizeof buffer) > 0) {
  }
  return child->wait();
}

inline int free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class Sshd {
 public:
  static constexpr const char* kKnown = "kestrune-test";
  static constexpr const char* kUnknown = "kestrune-unknown";

  Sshd() : dir_(make_temp_dir("kestrune-sshd")) {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    for (const char* key : {"host_key", "user_key"})
      if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()}) != 0)
        throw std::runtime_error("ssh-keygen failed");
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    write_text(dir_ / "empty_known_hosts", "");
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    for (int attempt = 0; attempt < 5 && sshd_.pid() <= 0; ++attempt) start(free_loopback_port());
    if (sshd_.pid() <= 0) throw std::runtime_error("sshd did not start; see " + dir_.string());
    write_wrappers();
    use_wrapper(false);
  }

  ~Sshd() {
    ::setenv("PATH", old_path_.c_str(), 1);
    sshd_ = platform::Child();  // killed by its pid and reaped
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  const fs::path& dir() const { return dir_; }
  terminal::Server known() const { return {kKnown, std::nullopt}; }
  terminal::Server unknown() const { return {kUnknown, std::nullopt}; }

  // The cutting wrapper hands ssh only the first 100 bytes of its input, as a connection lost
  // part way through an upload would.
  void use_wrapper(bool cut_input) {
    auto bin = dir_ / (cut_input ? "bin-cut" : "bin");
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }

 private:
  void start(int port) {
    std::string user = "root";
    if (passwd* pw = ::getpwuid(::getuid())) user = pw->pw_name;
    auto d = dir_.string();
    write_text(dir_ / "sshd_config",
               "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\n" +
                   "HostKey " + d + "/host_key\nAuthorizedKeysFile " + d + "/authorized_keys\n" +
                   "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                   "StrictModes no\nPidFile none\nPrintMotd no\nPrintLastLog no\n"
                   "MaxStartups 200\nMaxSessions 200\nAllowUsers " + user + "\n");
    auto spawned = platform::Child::spawn(
        {{"/usr/sbin/sshd", "-D", "-f", d + "/sshd_config", "-E", d + "/sshd.log"}, false, {}, {}, false});
    if (!spawned) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ended = spawned->try_wait(); !ended || *ended) return;  // the port was taken, most likely
      if (accepts(port)) {
        sshd_ = std::move(*spawned);
        port_ = port;
        user_ = user;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void write_wrappers() {
    auto d = dir_.string();
    auto public_key = read_text(dir_ / "host_key.pub");
    write_text(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + public_key);
    write_text(dir_ / "ssh_config",
               std::string("Host ") + kUnknown + "\n  UserKnownHostsFile " + d +
                   "/empty_known_hosts\nHost *\n  HostName 127.0.0.1\n  Port " +
                   std::to_string(port_) + "\n  User " + user_ + "\n  IdentityFile " + d +
                   "/user_key\n  IdentitiesOnly yes\n  GlobalKnownHostsFile /dev/null\n"
                   "  UserKnownHostsFile " + d + "/known_hosts\n  UpdateHostKeys no\n"
                   "  LogLevel ERROR\n");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "bin-cut");
    write_text(dir_ / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + d + "/ssh_config' \"$@\"\n");
    write_text(dir_ / "bin-cut" / "ssh",
               "#!/bin/sh\nhead -c 100 | /usr/bin/ssh -F '" + d + "/ssh_config' \"$@\"\n");
    fs::permissions(dir_ / "bin" / "ssh", fs::perms::owner_all);
    fs::permissions(dir_ / "bin-cut" / "ssh", fs::perms::owner_all);
  }

  fs::path dir_;
  std::string old_path_;
  std::string user_ = "root";
  int port_ = 0;
  platform::Child sshd_;
};

}  // namespace kestrune::testing
