#include "desktop/src/terminal/ssh.hpp"

#include "platform/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

namespace kestrune::terminal {
namespace {

using nlohmann::json;

std::string errno_text(int code) { return std::system_category().message(code); }

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Result<std::string> read_destination(const json& v) {
  if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

Result<std::optional<std::uint16_t>> read_port(const json& v) {
  if (v.is_null()) return std::optional<std::uint16_t>{};
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535)
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return fail("invalid value: " + describe(v) + ", expected u16");
  return fail("invalid type: " + describe(v) + ", expected u16");
}

// Blocks SIGPIPE on the calling thread, so a write to a pipe whose reader is gone fails with
// EPIPE instead of ending the process.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Server::args() const {
  std::vector<std::string> words = {"-o", "ForwardAgent=no", "-o", "ClearAllForwardings=yes",
                                    "-o", "ConnectTimeout=10"};
  if (port) {
    words.push_back("-p");
    words.push_back(std::to_string(*port));
  }
  return words;
}

Result<std::string> Server::target() const {
  auto ascii_alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const auto& d = destination;
  bool ok = !d.empty() && !(port && *port == 0) && ascii_alnum(d.front()) &&
            std::all_of(d.begin(), d.end(),
                        [&](unsigned char c) {
                          return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == ':' ||
                                 c == '@';
                        }) &&
            std::count(d.begin(), d.end(), '@') <= 1 && d.back() != '@';
  if (!ok) return fail(std::string(kBadTarget));
  return d;
}

Result<std::optional<Server>> read_server(const json& value, std::span<const std::string> repeated) {
  if (value.is_null()) return std::optional<Server>{};
  Server server;
  if (value.is_object()) {
    // Only the record's own keys matter; a repeat of an ignored key is ignored with it.
    for (const auto& key : repeated)
      if (key == "destination" || key == "port") return fail("duplicate field `" + key + "`");
    auto d = value.find("destination");
    if (d == value.end()) return fail("missing field `destination`");
    auto dest = read_destination(*d);
    if (!dest) return dest.error();
    server.destination = std::move(*dest);
    if (auto p = value.find("port"); p != value.end()) {
      auto port = read_port(*p);
      if (!port) return port.error();
      server.port = *port;
    }
    return std::optional<Server>(std::move(server));
  }
  if (value.is_array()) {
    if (value.size() != 2)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct Server with 2 elements");
    auto dest = read_destination(value[0]);
    if (!dest) return dest.error();
    auto port = read_port(value[1]);
    if (!port) return port.error();
    server.destination = std::move(*dest);
    server.port = *port;
    return std::optional<Server>(std::move(server));
  }
  return fail("invalid type: " + describe(value) + ", expected struct Server");
}

Result<std::optional<Server>> parse_server(std::string_view json_text) {
  // Only the record's own keys matter; nested values of ignored keys are not looked into.
  // Keys at depth 1 are the record's own; nested values of ignored keys are not looked into.
  std::set<std::string> seen;
  std::vector<std::string> repeated;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second)
      repeated.push_back(parsed.get<std::string>());
    return true;
  };
  json value;
  try {
    value = json::parse(json_text.begin(), json_text.end(), watch);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return read_server(value, repeated);
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '\\') {
      // fish reads a backslash inside single quotes as an escape; outside them every shell
      // reads "\\" as one backslash.
      out += "'\\\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string remote_path(std::string_view path) {
  static constexpr std::string_view kHome = "\"$HOME\"";
  if (path.empty()) return shell_quote("./");
  if (path == "~") return std::string(kHome);
  if (path.starts_with("~/")) return std::string(kHome) + "/" + shell_quote(path.substr(2));
  if (path.starts_with("/")) return shell_quote(path);
  return shell_quote("./" + std::string(path));
}

std::string remote_directory(std::string_view path) { return "CDPATH= cd " + remote_path(path); }

Result<std::string> ssh_output(const Server& server, std::string_view command,
                               std::optional<std::string_view> input) {
  auto destination = server.target();
  if (!destination) return destination.error();
  platform::ChildSpec spec;
  spec.argv = {"ssh"};
  for (auto& w : server.args()) spec.argv.push_back(std::move(w));
  for (const char* w : {"-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "--"})
    spec.argv.emplace_back(w);
  spec.argv.push_back(*destination);
  spec.argv.push_back("/bin/sh -c " + shell_quote(command));
  spec.search_path = true;
  spec.pipe_input = input.has_value();
  for (const auto& w : spec.argv)
    if (holds_nul(w)) return fail(std::string(kNulInArgument));

  auto spawned = platform::Child::spawn(spec);
  if (!spawned) return spawned.error();
  platform::Child child = std::move(*spawned);

  // Both threads own their pipe end and their data, so an early return can leave them behind.
  std::future<std::optional<std::string>> uploaded;
  if (input) {
    std::promise<std::optional<std::string>> done;
    uploaded = done.get_future();
    std::thread([fd = child.release_input(), data = std::string(*input),
                 done = std::move(done)]() mutable {
      try {
        block_sigpipe();
        auto error = write_all(fd, data);
        ::close(fd);
        done.set_value(std::move(error));
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    }).detach();
  }

  struct Read {
    std::string bytes;
    std::optional<std::string> error;
  };
  std::promise<Read> read_done;
  auto read = read_done.get_future();
  std::thread([fd = child.release_output(), done = std::move(read_done)]() mutable {
    try {
      Read r;
      constexpr std::size_t kHeld = kMaxSshOutputBytes + 1;
      r.bytes.reserve(64 * 1024);
      char buffer[65536];
      while (r.bytes.size() < kHeld) {
        std::size_t want = std::min(sizeof buffer, kHeld - r.bytes.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          r.error = errno_text(errno);
          break;
        }
        if (n == 0) break;
        r.bytes.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      done.set_value(std::move(r));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }).detach();

  auto deadline = std::chrono::steady_clock::now() + kSshLimit;
  std::optional<int> status;
  for (;;) {
    if (!status) {
      auto ended = child.try_wait();
      if (!ended) return fail(std::move(ended.error().message));
      status = *ended;
    }
    if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
      return fail(std::string(kSshFailed));
    if (status && read.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill();
      if (!status) child.wait();
      return fail(std::string(kSshTimedOut));
    }
    std::this_thread::sleep_for(kSshPoll);
  }

  if (uploaded.valid()) {
    try {
      if (auto error = uploaded.get()) return fail(std::move(*error));
    } catch (...) {
      return fail(std::string(kUploadCrashed));
    }
  }
  Read r;
  try {
    r = read.get();
  } catch (...) {
    return fail(std::string(kReadCrashed));
  }
  if (r.error) return fail(std::move(*r.error));
  if (r.bytes.size() > kMaxSshOutputBytes) return fail(std::string(kSshTooLarge));
  return std::move(r.bytes);
}

}  // namespace kestrune::terminal
